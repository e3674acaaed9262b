// ProcessMetricsCollector: measures a list of processes (CPU, resident and
// virtual size, parent, process group, uid, command) with one `ps` run and,
// where the kernel has smaps, how much memory each really costs (Pss,
// Private_Dirty, Swap). The application pool reports these figures; the
// spawning kit learns a process's uid from them.
//
// A collector holds no state that changes after construction: any thread
// may use one. collect() blocks its thread while `ps` runs and is an
// interruption point (the child is killed when the thread is interrupted).
#ifndef _CORVANE_SYSTEM_TOOLS_PROCESS_METRICS_COLLECTOR_H_
#define _CORVANE_SYSTEM_TOOLS_PROCESS_METRICS_COLLECTOR_H_

#include <boost/cstdint.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <sys/types.h>

#include <StaticString.h>

struct ProcessMetrics {
	pid_t pid;
	pid_t ppid;
	// Integer part of ps's %cpu, at most 255.
	boost::uint8_t cpu;
	// In KiB; -1 when unknown.
	boost::int64_t rss;
	boost::int64_t pss;
	boost::int64_t privateDirty;
	boost::int64_t swap;
	boost::int64_t vmsize;
	pid_t processGroupId;
	boost::int32_t uid;
	std::string command;

	ProcessMetrics()
		: pid(-1),
		  ppid(-1),
		  cpu(255),
		  rss(-1),
		  pss(-1),
		  privateDirty(-1),
		  swap(-1),
		  vmsize(-1),
		  processGroupId(-1),
		  uid(-1)
		{ }

	bool isValid() const {
		return pid != -1;
	}

	// KiB the process really occupies: swap plus private dirty memory when
	// known, else swap plus the resident size, else 0.
	boost::int64_t realMemory() const {
		boost::int64_t swapped = (swap == -1) ? 0 : swap;
		if (privateDirty != -1) {
			return swapped + privateDirty;
		} else if (rss != -1) {
			return swapped + rss;
		} else {
			return 0;
		}
	}
};

typedef std::map<pid_t, ProcessMetrics> ProcessMetricMap;

class ProcessMetricsCollector {
public:
	static const unsigned int MAX_PS_OUTPUT_SIZE = 1024 * 1024;

	// Whether /proc/self/smaps exists.
	bool canMeasureRealMemory;
	// When not empty, used as the output of `ps` instead of running it
	// (a fixed input for tests).
	std::string psOutput;

	ProcessMetricsCollector();

	// Throws RuntimeException "The 'ps' command failed" when `ps` printed
	// nothing, and ParseException (StrIntUtils) when its output is
	// malformed.
	ProcessMetricMap collect(const std::vector<pid_t> &pids) const;

	template<typename Collection>
	ProcessMetricMap collect(const Collection &pids) const {
		return collect(std::vector<pid_t>(pids.begin(), pids.end()));
	}

	// Every line after the heading becomes an entry, asked for or not.
	ProcessMetricMap parsePsOutput(const std::string &text,
		const std::vector<pid_t> &pids) const;

	// Sums over all mappings in /proc/PID/smaps; -1 for a value that could
	// not be read or never appeared.
	void measureRealMemory(pid_t pid, boost::int64_t &pss,
		boost::int64_t &privateDirty, boost::int64_t &swap) const;
	// Reads smaps-formatted text from an open stream; the same rules.
	static void parseSmaps(FILE *stream, boost::int64_t &pss,
		boost::int64_t &privateDirty, boost::int64_t &swap);

	// Runs in the `ps` child: one step lower priority, so that measuring
	// yields to the applications.
	static void afterFork();
};

#endif
