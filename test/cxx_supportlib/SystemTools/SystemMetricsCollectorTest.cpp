/*
 * Feeds sample texts of /proc/stat, /proc/meminfo and /proc/vmstat to the collector's parsers and
 * checks the figures they store. The SystemMetrics record carries the previous counters and
 * meters, so successive calls on one record yield shares and rates over the interval between them.
 * Tests of rates therefore set the forced clock before each call. In the results, -1 means unknown
 * and -2 not supported or not measured, and CPU shares are fractions scaled to 32767.
 */
#include <gtest/gtest.h>
#include <SystemTools/SystemMetricsCollector.h>
#include <SystemTools/SystemTime.h>
#include <Exceptions.h>

namespace {

// In microseconds, the unit of getUsec and forceUsec.
const boost::uint64_t SECOND = 1000000;

class SystemMetricsCollectorTest: public ::testing::Test {
protected:
	SystemMetricsCollector collector;
	SystemMetrics metrics;

	void TearDown() override {
		// The forced time is global, so it would leak into later tests if it were not released.
		SystemTime::release();
	}

	// Takes a pointer to member so that one helper serves all three parsers. The message must
	// match exactly, and a call that doesn't throw is a failure too.
	void expectRuntimeError(const char *message, void (SystemMetricsCollector::*parse)(
		SystemMetrics &, const std::string &) const, const std::string &text)
	{
		try {
			(collector.*parse)(metrics, text);
			ADD_FAILURE() << "no exception for: " << text;
		} catch (const RuntimeException &e) {
			EXPECT_STREQ(message, e.what());
		}
	}
};

TEST_F(SystemMetricsCollectorTest, CpuSharesOfTheFirstCollection) {
	collector.parseProcStat(metrics,
		"cpu  200 0 200 1600 0 0 0 0 0 0\n"
		"cpu0 100 0 100 800 0 0 0 0 0 0\n"
		"cpu1 100 0 100 800 0 0 0 0 0 0\n"
		"\n"
		"processes 1000\n");
	// The summary line "cpu" is not counted as a processor.
	ASSERT_EQ(2u, metrics.ncpus());
	const SystemMetrics::CpuUsage &cpu = metrics.cpus[0];
	// With no earlier record the counters themselves are the interval: 100 of 1000 ticks is 0.1,
	// times 32767 is 3276.7, cut to 3276.
	EXPECT_EQ(3276, cpu.userFraction);
	EXPECT_EQ(0, cpu.niceFraction);
	EXPECT_EQ(3276, cpu.systemFraction);
	EXPECT_EQ(26213, cpu.idleFraction);
	EXPECT_EQ(0, cpu.iowaitFraction);
	EXPECT_EQ(0, cpu.stealFraction);
	EXPECT_NEAR(9.998, cpu.userPct(), 0.001);
	EXPECT_NEAR(79.998, cpu.idlePct(), 0.001);
	EXPECT_NEAR(19.996, metrics.avgCpuUsage(), 0.001);
}

TEST_F(SystemMetricsCollectorTest, IntervalsAreDifferencesAgainstTheRecord) {
	collector.parseProcStat(metrics, "cpu0 100 0 100 800 10 5 0 0 0 0\n");
	// Nothing moved: all idle.
	collector.parseProcStat(metrics, "cpu0 100 0 100 800 10 5 0 0 0 0\n");
	EXPECT_EQ(0, metrics.cpus[0].userFraction);
	EXPECT_EQ(0, metrics.cpus[0].systemFraction);
	// With no ticks to divide by, the whole interval goes to idle.
	EXPECT_EQ(32767, metrics.cpus[0].idleFraction);
	EXPECT_EQ(0, metrics.cpus[0].iowaitFraction);

	// 300 ticks of user time, 100 idle, 100 I/O wait, 505 steal.
	collector.parseProcStat(metrics, "cpu0 400 0 100 900 110 0 0 505 0 0\n");
	// User and idle are shares of 300 + 100 = 400 ticks, giving 0.75 and 0.25. I/O wait and steal
	// each add only themselves to that base: 100 / 500 = 0.2 and 505 / 905 = 0.558. The shares
	// therefore need not add up to 32767.
	EXPECT_EQ(24575, metrics.cpus[0].userFraction);
	EXPECT_EQ(8191, metrics.cpus[0].idleFraction);
	EXPECT_EQ(6553, metrics.cpus[0].iowaitFraction);
	EXPECT_EQ(18284, metrics.cpus[0].stealFraction);
}

TEST_F(SystemMetricsCollectorTest, CountersGoingBackCountAsNoChange) {
	collector.parseProcStat(metrics, "cpu0 1000 0 1000 8000 100 0 0 0 0 0\n");
	collector.parseProcStat(metrics, "cpu0 500 0 1100 8100 50 0 0 0 0 0\n");
	EXPECT_EQ(0, metrics.cpus[0].userFraction);
	// User time fell and counts as 0, so the 100 ticks each of system and idle split the interval
	// in half.
	EXPECT_EQ(16383, metrics.cpus[0].systemFraction);
	EXPECT_EQ(16383, metrics.cpus[0].idleFraction);
	EXPECT_EQ(0, metrics.cpus[0].iowaitFraction);
	// The lower counter is still stored, as the baseline for the next interval.
	EXPECT_EQ(500u, metrics.cpus[0].user);
}

TEST_F(SystemMetricsCollectorTest, MissingStealColumn) {
	collector.parseProcStat(metrics,
		"cpu0 100 0 100 800 0 0 0\n"
		"cpu1 100 0 100 800 0 0 0\n");
	// A missing column is marked -2, and the average passes that on, while the other shares are
	// computed as usual.
	EXPECT_EQ(-2, metrics.cpus[0].stealFraction);
	EXPECT_EQ(-2, metrics.cpus[1].stealFraction);
	EXPECT_EQ(-2, metrics.avgStealCpuUsage());
	EXPECT_EQ(3276, metrics.cpus[1].userFraction);
	// No "processes" line.
	EXPECT_EQ(-1, metrics.forkRate);
}

TEST_F(SystemMetricsCollectorTest, ForkRate) {
	boost::uint64_t now = SystemTime::getUsec();
	SystemTime::forceUsec(now - 2 * SECOND);
	collector.parseProcStat(metrics, "processes 1000\n");
	// One sample gives no speed yet.
	EXPECT_EQ((double) SystemMetrics::Meter::unknownSpeed(), metrics.forkRate);

	// Less than a second later: the sample is dropped.
	SystemTime::forceUsec(now - 2 * SECOND + SECOND / 2);
	collector.parseProcStat(metrics, "processes 1050\n");
	EXPECT_EQ((double) SystemMetrics::Meter::unknownSpeed(), metrics.forkRate);

	SystemTime::forceUsec(now);
	collector.parseProcStat(metrics, "processes 1100\n");
	// Measured from the first sample: (1100 - 1000) / 2 seconds. Counting from the dropped one
	// would give 50 / 1.5, about 33.
	EXPECT_DOUBLE_EQ(50, metrics.forkRate);
}

TEST_F(SystemMetricsCollectorTest, MalformedProcStat) {
	// A processor line needs more than three figures, and a "processes" line needs its number.
	expectRuntimeError("Cannot parse information in /proc/stat",
		&SystemMetricsCollector::parseProcStat, "cpu0 100 0 100\n");
	expectRuntimeError("Cannot parse information in /proc/stat",
		&SystemMetricsCollector::parseProcStat, "processes\n");
}

TEST_F(SystemMetricsCollectorTest, UnreadableProcStatMarksSharesUnknown) {
	collector.parseProcStat(metrics, "cpu0 100 0 100 800 0 0 0 0\n");
	SystemMetricsCollector::failReadingCpuUsages(metrics);
	EXPECT_EQ(-1, metrics.cpus[0].userFraction);
	EXPECT_EQ(-1, metrics.cpus[0].stealFraction);
	// Only the shares are invalidated; the raw counters survive as a baseline.
	EXPECT_EQ(100u, metrics.cpus[0].user);
	EXPECT_EQ(-1, metrics.avgCpuUsage());
}

TEST_F(SystemMetricsCollectorTest, MemInfo) {
	collector.parseMemInfo(metrics,
		"MemTotal:        8000000 kB\n"
		"MemFree:         1000000 kB\n"
		"MemAvailable:    5000000 kB\n"
		"Buffers:          500000 kB\n"
		"Cached:          2000000 kB\n"
		"SwapTotal:       4000000 kB\n"
		"SwapFree:        3000000 kB\n");
	EXPECT_EQ(8000000, metrics.ramTotal);
	// Total minus free, buffers and cached: 8000000 - 1000000 - 500000 - 2000000. MemAvailable
	// plays no part, as it would give 3000000.
	EXPECT_EQ(4500000, metrics.ramUsed);
	EXPECT_EQ(3500000, metrics.ramFree());
	EXPECT_EQ(4000000, metrics.swapTotal);
	EXPECT_EQ(1000000, metrics.swapUsed);
	EXPECT_EQ(3000000, metrics.swapFree());

	SystemMetrics other;
	collector.parseMemInfo(other,
		"MemTotal: 8000 kB\n"
		"MemFree: 1000 kB\n"
		"SwapTotal: 0 kB\n");
	// Missing Buffers and Cached lines count as 0.
	EXPECT_EQ(7000, other.ramUsed);
	EXPECT_EQ(0, other.swapTotal);
	// Without SwapFree the used amount is unknown, even though the total is 0.
	EXPECT_EQ(-1, other.swapUsed);

	SystemMetrics partial;
	collector.parseMemInfo(partial, "MemFree: 1000 kB\n");
	EXPECT_EQ(-1, partial.ramTotal);
	EXPECT_EQ(-1, partial.ramUsed);
	EXPECT_EQ(-1, partial.swapTotal);
}

TEST_F(SystemMetricsCollectorTest, MalformedMemInfo) {
	collector.parseMemInfo(metrics, "MemTotal: abc kB\nMemFree: 0 kB\n");
	// Text in place of a number reads as 0 without an error; only a missing value throws.
	EXPECT_EQ(0, metrics.ramTotal);
	expectRuntimeError("Cannot parse information in /proc/meminfo",
		&SystemMetricsCollector::parseMemInfo, "MemTotal: 100 kB\nMemFree:\n");
}

TEST_F(SystemMetricsCollectorTest, SwapRates) {
	// Fixed so that the expected rates don't depend on the host's page size.
	collector.pageSize = 4096;
	boost::uint64_t now = SystemTime::getUsec();
	SystemTime::forceUsec(now - 2 * SECOND);
	collector.parseProcVmstat(metrics, "nr_free_pages 100\npswpin 256\npswpout 0\n");
	EXPECT_EQ((double) SystemMetrics::Meter::unknownSpeed(), metrics.swapInRate);

	SystemTime::forceUsec(now);
	collector.parseProcVmstat(metrics, "pswpin 768\npswpout 512\n");
	// 512 pages of 4 KiB in 2 seconds.
	EXPECT_DOUBLE_EQ(1024, metrics.swapInRate);
	EXPECT_DOUBLE_EQ(1024, metrics.swapOutRate);

	SystemMetrics other;
	collector.parseProcVmstat(other, "pswpin 768\n");
	// Both counters are required: with pswpout missing, the rate for pswpin is unknown as well.
	EXPECT_EQ(-1, other.swapInRate);
	EXPECT_EQ(-1, other.swapOutRate);

	expectRuntimeError("Cannot parse information in /proc/vmstat",
		&SystemMetricsCollector::parseProcVmstat, "pswpin\n");
}

TEST_F(SystemMetricsCollectorTest, FracToShort) {
	EXPECT_EQ(32767, SystemMetricsCollector::fracToShort(1));
	// Cut, not rounded: 0.1 * 32767 is 3276.7.
	EXPECT_EQ(3276, SystemMetricsCollector::fracToShort(0.1));
	EXPECT_EQ(0, SystemMetricsCollector::fracToShort(0));
}

TEST_F(SystemMetricsCollectorTest, CollectsFromThisHost) {
	collector.collect(metrics);
	EXPECT_GT(metrics.ramTotal, 0);
	EXPECT_GE(metrics.ncpus(), 1u);
	EXPECT_GT(metrics.bootTime, 0);
	EXPECT_GE(metrics.loadAvg1, 0);
	EXPECT_FALSE(metrics.kernelVersion.empty());
	// A fresh record holds -2 in both rates, so any other value shows that the collection reached
	// them.
	EXPECT_NE(-2, metrics.forkRate);
	EXPECT_NE(-2, metrics.swapInRate);
}

} // anonymous namespace
