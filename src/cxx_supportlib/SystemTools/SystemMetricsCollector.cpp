/*
 * Reads host figures from /proc and system calls into a SystemMetrics record. For the /proc
 * sources, a query method reads the file and a parse method picks out the wanted lines through
 * forEachKeyedLine(). CPU shares and rates need the counters and meters kept in the record, so
 * repeated collections must use the same record. Boot time and kernel release are fetched once and
 * then left alone.
 */
#include <SystemTools/SystemMetricsCollector.h>
#include <FileTools/FileManip.h>
#include <StrIntTools/StrIntUtils.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

#include <cstdlib>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

using std::string;

namespace {

const char MEMINFO_PATH[] = "/proc/meminfo";
const char STAT_PATH[] = "/proc/stat";
const char VMSTAT_PATH[] = "/proc/vmstat";

const char MEMINFO_PARSE_ERROR[] = "Cannot parse information in /proc/meminfo";
const char STAT_PARSE_ERROR[] = "Cannot parse information in /proc/stat";
const char VMSTAT_PARSE_ERROR[] = "Cannot parse information in /proc/vmstat";

// Calls `handleLine(key, cursor)` for every non-empty line of `text`, with
// the cursor just after the line's first word. ParseException passes
// through.
template<typename Handler>
void
forEachKeyedLine(const string &text, const Handler &handleLine) {
	const char *cursor = text.c_str();
	while (*cursor != '\0') {
		if (*cursor != '\n') {
			StaticString key = readNextWord(&cursor);
			handleLine(key, &cursor);
		}
		if (!skipToNextLine(&cursor)) {
			return;
		}
	}
}

// The whole file, or false when it cannot be read.
bool
readProcFile(const char *path, string &text) {
	// Only a SystemException means "unreadable"; other exceptions reach the caller.
	try {
		text = unsafeReadFile(path);
		return true;
	} catch (const SystemException &) {
		return false;
	}
}

// Kernel counters never go back; if one seems to, treat it as unchanged.
double
counterDelta(boost::uint64_t current, boost::uint64_t previous) {
	// The operands are unsigned: going from 100 to 90 would otherwise wrap to a huge number.
	if (current >= previous) {
		return (double) (current - previous);
	} else {
		return 0;
	}
}

// Share of a counter that lies outside `total`, so its own delta is added to the denominator: a
// delta of 50 beside a total of 150 gives 0.25, stored as 8191. A negative counter is a marker and
// is returned unchanged.
boost::int16_t
optionalShare(boost::int64_t counter, double delta, double total) {
	if (counter < 0) {
		return (boost::int16_t) counter;
	}
	double denominator = delta + total;
	if (denominator == 0) {
		return 0;
	}
	return SystemMetricsCollector::fracToShort(delta / denominator);
}

} // anonymous namespace


SystemMetricsCollector::SystemMetricsCollector()
	: pageSize(getpagesize())
	{ }

void
SystemMetricsCollector::collect(SystemMetrics &metrics) const {
	// The steps do not depend on each other's results, but an exception in one keeps the later
	// ones from running.
	queryMemInfo(metrics);
	queryProcStat(metrics);
	queryProcVmstat(metrics);
	queryBoottimeFromSysinfo(metrics);
	queryLoadAvg(metrics);
	queryOsRelease(metrics);
}

void
SystemMetricsCollector::queryMemInfo(SystemMetrics &metrics) const {
	string text;
	if (readProcFile(MEMINFO_PATH, text)) {
		parseMemInfo(metrics, text);
	} else {
		// Overwrite the figures of an earlier collection, which would otherwise pass for current
		// ones.
		metrics.ramTotal = metrics.ramUsed = -1;
		metrics.swapTotal = metrics.swapUsed = -1;
	}
}

void
SystemMetricsCollector::parseMemInfo(SystemMetrics &metrics, const string &text) const {
	// -1 marks a line that has not been seen. Parsing into locals also means that malformed text
	// throws before the record is touched.
	boost::int64_t memTotal = -1, memFree = -1, buffers = -1, cached = -1;
	boost::int64_t swapTotal = -1, swapFree = -1;

	try {
		forEachKeyedLine(text, [&](const StaticString &key, const char **cursor) {
			boost::int64_t *target;
			// Keys are compared whole, colon included, so "SwapCached:" is not taken for
			// "Cached:".
			if (key == "MemTotal:") {
				target = &memTotal;
			} else if (key == "MemFree:") {
				target = &memFree;
			} else if (key == "Buffers:") {
				target = &buffers;
			} else if (key == "Cached:") {
				target = &cached;
			} else if (key == "SwapTotal:") {
				target = &swapTotal;
			} else if (key == "SwapFree:") {
				target = &swapFree;
			} else {
				return;
			}
			*target = readNextWordAsLongLong(cursor);
		});
	} catch (const ParseException &) {
		throw RuntimeException(MEMINFO_PARSE_ERROR);
	}

	metrics.ramTotal = memTotal;
	if (memTotal == -1 || memFree == -1) {
		metrics.ramUsed = -1;
	} else {
		// Buffers and page cache can be reclaimed at once: count them as free.
		metrics.ramUsed = memTotal - memFree;
		// With 8000 total, 1000 free, 500 buffers and 2500 cached, 4000 are used. A missing
		// buffers or cached line is simply not subtracted.
		if (buffers != -1) {
			metrics.ramUsed -= buffers;
		}
		if (cached != -1) {
			metrics.ramUsed -= cached;
		}
	}

	metrics.swapTotal = swapTotal;
	// A host without swap reports 0 for both and gets 0 used, not -1.
	if (swapTotal == -1 || swapFree == -1) {
		metrics.swapUsed = -1;
	} else {
		metrics.swapUsed = swapTotal - swapFree;
	}
}

void
SystemMetricsCollector::queryProcStat(SystemMetrics &metrics) const {
	string text;
	if (readProcFile(STAT_PATH, text)) {
		parseProcStat(metrics, text);
	} else {
		failReadingCpuUsages(metrics);
	}
}

void
SystemMetricsCollector::parseProcStat(SystemMetrics &metrics, const string &text) const {
	// 0 stands for "no processes line found" and gives a fork rate of -1 below.
	boost::int64_t processes = 0;

	try {
		forEachKeyedLine(text, [&](const StaticString &key, const char **cursor) {
			// The length test skips the "cpu" line that sums all CPUs; "cpu3" yields the number 3.
			if (key.size() > 3 && startsWith(key, "cpu")) {
				unsigned int cpuNumber = stringToUint(key.substr(3));
				boost::int64_t user = readNextWordAsLongLong(cursor);
				boost::int64_t nice = readNextWordAsLongLong(cursor);
				boost::int64_t system = readNextWordAsLongLong(cursor);
				// The file lists idle before iowait, while updateCpuMetrics() takes iowait first.
				boost::int64_t idle = readNextWordAsLongLong(cursor);
				boost::int64_t iowait = readNextWordAsLongLong(cursor);
				// These two columns are read only to move the cursor on to steal; their time
				// enters no share.
				readNextWordAsLongLong(cursor); // irq
				readNextWordAsLongLong(cursor); // softirq
				boost::int64_t steal;
				try {
					steal = readNextWordAsLongLong(cursor);
				} catch (const ParseException &) {
					// Kernels before 2.6.11 have no steal column.
					steal = -2;
				}
				// The CPU number is the index, so a gap in the numbering leaves default entries
				// whose shares are -1.
				if (cpuNumber >= metrics.cpus.size()) {
					metrics.cpus.resize(cpuNumber + 1);
				}
				updateCpuMetrics(metrics.cpus[cpuNumber], user, nice, system,
					iowait, idle, steal);
			} else if (key == "processes") {
				processes = readNextWordAsLongLong(cursor);
			}
		});
	} catch (const ParseException &) {
		// CPU lines are applied as they are read, so the CPUs before the malformed line have
		// already been updated.
		throw RuntimeException(STAT_PARSE_ERROR);
	}

	if (processes != 0) {
		// The meter takes the running count of forks and derives the speed from successive
		// samples.
		metrics.forkRateMeter.addSample(processes);
		metrics.forkRate = metrics.forkRateMeter.currentSpeed();
	} else {
		metrics.forkRate = -1;
	}
}

// Turns counters into shares of the time since the last call. If user grows by 30, system by 20
// and idle by 50, the total is 100 and the user share is 0.3, stored as 9830. In a new record the
// previous counters are 0, so the first shares cover the counters' whole history.
void
SystemMetricsCollector::updateCpuMetrics(SystemMetrics::CpuUsage &cpu,
	boost::int64_t user, boost::int64_t nice, boost::int64_t system,
	boost::int64_t iowait, boost::int64_t idle, boost::int64_t steal)
{
	double dUser = counterDelta(user, cpu.user);
	double dNice = counterDelta(nice, cpu.nice);
	double dSystem = counterDelta(system, cpu.system);
	double dIdle = counterDelta(idle, cpu.idle);
	// A negative marker must not reach counterDelta(), whose unsigned parameter would turn it into
	// a huge count.
	double dIowait = (iowait < 0) ? 0 : counterDelta(iowait, cpu.iowait);
	double dSteal = (steal < 0) ? 0 : counterDelta(steal, cpu.steal);
	// I/O wait and steal are shares of their own, not part of the total.
	double total = dUser + dNice + dSystem + dIdle;

	if (total != 0) {
		cpu.userFraction = fracToShort(dUser / total);
		cpu.niceFraction = fracToShort(dNice / total);
		cpu.systemFraction = fracToShort(dSystem / total);
		cpu.idleFraction = fracToShort(dIdle / total);
	} else {
		// No tick has passed since the last call: report a fully idle CPU instead of dividing by
		// zero.
		cpu.userFraction = 0;
		cpu.niceFraction = 0;
		cpu.systemFraction = 0;
		cpu.idleFraction = fracToShort(1);
	}
	cpu.iowaitFraction = optionalShare(iowait, dIowait, total);
	cpu.stealFraction = optionalShare(steal, dSteal, total);

	// Store the counters only after the differences are taken; they are the baseline for the next
	// call.
	cpu.user = user;
	cpu.nice = nice;
	cpu.system = system;
	cpu.idle = idle;
	// The stored field is unsigned and cannot hold a negative marker, so the old baseline stays.
	if (iowait >= 0) {
		cpu.iowait = iowait;
	}
	if (steal >= 0) {
		cpu.steal = steal;
	}
}

// Only the shares are reset. The counters stay, so the next successful reading measures from the
// last good one.
void
SystemMetricsCollector::failReadingCpuUsages(SystemMetrics &metrics) {
	for (SystemMetrics::CpuUsage &cpu: metrics.cpus) {
		cpu.userFraction = -1;
		cpu.niceFraction = -1;
		cpu.systemFraction = -1;
		cpu.iowaitFraction = -1;
		cpu.idleFraction = -1;
		cpu.stealFraction = -1;
	}
}

boost::int16_t
SystemMetricsCollector::fracToShort(double fraction) {
	return (boost::int16_t) (SystemMetrics::FULL_SHARE * fraction);
}

void
SystemMetricsCollector::queryProcVmstat(SystemMetrics &metrics) const {
	string text;
	if (readProcFile(VMSTAT_PATH, text)) {
		parseProcVmstat(metrics, text);
	} else {
		metrics.swapInRate = -1;
		metrics.swapOutRate = -1;
	}
}

void
SystemMetricsCollector::parseProcVmstat(SystemMetrics &metrics, const string &text) const {
	boost::int64_t pswpin = -1, pswpout = -1;

	try {
		forEachKeyedLine(text, [&](const StaticString &key, const char **cursor) {
			if (key == "pswpin") {
				pswpin = readNextWordAsLongLong(cursor);
			} else if (key == "pswpout") {
				pswpout = readNextWordAsLongLong(cursor);
			}
		});
	} catch (const ParseException &) {
		throw RuntimeException(VMSTAT_PARSE_ERROR);
	}

	// Both counters are needed; if either is missing, neither meter gets a sample.
	if (pswpin == -1 || pswpout == -1) {
		metrics.swapInRate = -1;
		metrics.swapOutRate = -1;
		return;
	}
	// The counters are in pages: 10 pages of 4096 bytes make a sample of 40 KiB, so the speeds are
	// in KiB per second.
	metrics.swapInMeter.addSample((boost::uint64_t) pageSize * pswpin / 1024);
	metrics.swapOutMeter.addSample((boost::uint64_t) pageSize * pswpout / 1024);
	metrics.swapInRate = metrics.swapInMeter.currentSpeed();
	metrics.swapOutRate = metrics.swapOutMeter.currentSpeed();
}

void
SystemMetricsCollector::queryBoottimeFromSysinfo(SystemMetrics &metrics) const {
	// Computed once, because the clock and the uptime, read anew each time, could give slightly
	// different results. After a failure the value is still -1 and the next collection tries
	// again.
	if (metrics.bootTime != -1) {
		return;
	}
	struct sysinfo info;
	if (sysinfo(&info) == 0) {
		metrics.bootTime = SystemTime::get() - info.uptime;
	}
}

void
SystemMetricsCollector::queryLoadAvg(SystemMetrics &metrics) const {
	double values[3];
	int count = getloadavg(values, 3);
	// getloadavg() may deliver fewer than three values, or return -1, so only the filled slots are
	// read.
	if (count >= 1) {
		metrics.loadAvg1 = values[0];
	}
	if (count >= 2) {
		metrics.loadAvg5 = values[1];
	}
	if (count >= 3) {
		metrics.loadAvg15 = values[2];
	}
}

void
SystemMetricsCollector::queryOsRelease(SystemMetrics &metrics) const {
	// The release of a running kernel does not change, so one successful read is enough; a failed
	// one leaves the string empty and is retried.
	if (!metrics.kernelVersion.empty()) {
		return;
	}
	struct utsname name;
	if (uname(&name) == 0) {
		metrics.kernelVersion = name.release;
	}
}
