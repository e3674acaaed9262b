// SystemMetricsCollector: fills a SystemMetrics record from /proc and a few
// system calls. The collector keeps no history of its own; every difference
// (CPU shares, rates) is taken against the record it collects into.
//
// Unreadable sources lower the affected figures to -1; malformed ones make
// collect() throw RuntimeException, keeping what earlier steps gathered.
// A collector and its record belong to one thread.
#ifndef _CORVANE_SYSTEM_TOOLS_SYSTEM_METRICS_COLLECTOR_H_
#define _CORVANE_SYSTEM_TOOLS_SYSTEM_METRICS_COLLECTOR_H_

#include <boost/cstdint.hpp>
#include <string>

#include <StaticString.h>
#include <SystemTools/SystemMetrics.h>

class SystemMetricsCollector {
public:
	// The memory page size in bytes, for converting swapped pages to KiB.
	unsigned int pageSize;

	SystemMetricsCollector();

	void collect(SystemMetrics &metrics) const;

	// The steps of collect(), public so that the parsers can be fed fixed
	// texts. The speed meters take their samples at SystemTime::getUsec().
	void queryMemInfo(SystemMetrics &metrics) const;
	void parseMemInfo(SystemMetrics &metrics, const std::string &text) const;
	void queryProcStat(SystemMetrics &metrics) const;
	void parseProcStat(SystemMetrics &metrics, const std::string &text) const;
	void queryProcVmstat(SystemMetrics &metrics) const;
	void parseProcVmstat(SystemMetrics &metrics, const std::string &text) const;
	void queryBoottimeFromSysinfo(SystemMetrics &metrics) const;
	void queryLoadAvg(SystemMetrics &metrics) const;
	void queryOsRelease(SystemMetrics &metrics) const;

	// A negative iowait or steal means the kernel does not report it.
	static void updateCpuMetrics(SystemMetrics::CpuUsage &cpuUsage,
		boost::int64_t user, boost::int64_t nice, boost::int64_t system,
		boost::int64_t iowait, boost::int64_t idle, boost::int64_t steal);
	static void failReadingCpuUsages(SystemMetrics &metrics);
	static boost::int16_t fracToShort(double fraction);
};

#endif
