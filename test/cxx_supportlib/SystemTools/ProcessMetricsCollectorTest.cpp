/*
 * Checks how process metrics are gathered from ps output and from smaps data. Most tests put
 * canned text into the collector's psOutput, call parsePsOutput directly, or send text through a
 * temporary file to parseSmaps, so they don't depend on running processes. The last test runs the
 * whole path on the test process itself. Throughout, -1 stands for a memory figure that could not
 * be determined.
 */
#include <gtest/gtest.h>
#include <TestSupport.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <StrIntTools/StrIntUtils.h>

#include <cstdio>
#include <unistd.h>

using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

const char PS_HEADING[] = "  PID  PPID %CPU   RSS    VSZ  PGID   UID COMMAND\n";

class ProcessMetricsCollectorTest: public ::testing::Test {
protected:
	ProcessMetricsCollector collector;
	TempDir dir;

	// Returns its results by reference because ASSERT_TRUE only works in a function returning
	// void. The stream is opened and closed here, around the call.
	void parseSmaps(const std::string &content, boost::int64_t &pss,
		boost::int64_t &privateDirty, boost::int64_t &swap)
	{
		writeFile(dir.file("smaps"), content);
		FILE *f = fopen(dir.file("smaps").c_str(), "r");
		ASSERT_TRUE(f != NULL);
		ProcessMetricsCollector::parseSmaps(f, pss, privateDirty, swap);
		fclose(f);
	}
};

TEST_F(ProcessMetricsCollectorTest, EmptyListRunsNothing) {
	// Text that cannot be parsed would show up if an empty pid list still reached the parser.
	collector.psOutput = "this would not parse";
	EXPECT_TRUE(collector.collect(std::vector<pid_t>()).empty());
}

TEST_F(ProcessMetricsCollectorTest, ParsesPsOutput) {
	// Keeps the test from measuring whatever real process has pid 42, and leaves pss at -1.
	collector.canMeasureRealMemory = false;
	collector.psOutput = std::string(PS_HEADING)
		+ "  42     1  3.5  1000  20000    42  1000 /usr/bin/app-server --port 3000\n"
		+ "  43    42  412.9   10     20    42     0 worker  \n";
	std::vector<pid_t> pids = { 42 };
	ProcessMetricMap map = collector.collect(pids);
	// Only 42 was requested, yet both rows are kept: parsed rows are not filtered by the pid list.
	ASSERT_EQ(2u, map.size());

	const ProcessMetrics &m = map[42];
	EXPECT_TRUE(m.isValid());
	EXPECT_EQ(42, m.pid);
	EXPECT_EQ(1, m.ppid);
	// The fraction is dropped, not rounded: 3.5 becomes 3.
	EXPECT_EQ(3, m.cpu);
	EXPECT_EQ(1000, m.rss);
	EXPECT_EQ(20000, m.vmsize);
	EXPECT_EQ(42, m.processGroupId);
	EXPECT_EQ(1000, m.uid);
	EXPECT_EQ("/usr/bin/app-server --port 3000", m.command);
	EXPECT_EQ(-1, m.pss);

	// Beyond 255% the share saturates instead of wrapping around.
	EXPECT_EQ(255, map[43].cpu);
	// Trailing spaces are stripped from the command.
	EXPECT_EQ("worker", map[43].command);
}

TEST_F(ProcessMetricsCollectorTest, HeadingOnlyOrMalformedOutput) {
	std::vector<pid_t> pids = { 1 };
	EXPECT_TRUE(collector.parsePsOutput(PS_HEADING, pids).empty());
	EXPECT_TRUE(collector.parsePsOutput("  PID", pids).empty());
	// A row that ends before its last columns throws, unlike output without any rows.
	EXPECT_THROW(collector.parsePsOutput(std::string(PS_HEADING) + "  42     1  3.5\n", pids),
		ParseException);
}

TEST_F(ProcessMetricsCollectorTest, SmapsSums) {
	boost::int64_t pss, privateDirty, swap;
	// Sums run over all mappings: Pss is 10 + 5 and Private_Dirty 4 + 2. Pss_Anon and SwapPss must
	// not be mistaken for Pss and Swap, so swap stays unknown.
	parseSmaps(
		"00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/app\n"
		"Size:                328 kB\n"
		"Pss:                  10 kB\n"
		"Pss_Anon:              7 kB\n"
		"Private_Dirty:         4 kB\n"
		"SwapPss:               9 kB\n"
		"00651000-00652000 rw-p 00051000 08:02 173521 /usr/bin/app\n"
		"Pss:                   5 kB\n"
		"Private_Dirty:         2 kB\n",
		pss, privateDirty, swap);
	EXPECT_EQ(15, pss);
	EXPECT_EQ(6, privateDirty);
	EXPECT_EQ(-1, swap);

	// One unit other than kB discards all three figures, even the well-formed Pss and Swap.
	parseSmaps("Pss: 10 kB\nSwap: 3 kB\nPrivate_Dirty: 1 MB\n", pss, privateDirty, swap);
	EXPECT_EQ(-1, pss);
	EXPECT_EQ(-1, privateDirty);
	EXPECT_EQ(-1, swap);

	parseSmaps("Pss:\n", pss, privateDirty, swap);
	EXPECT_EQ(-1, pss);
}

TEST_F(ProcessMetricsCollectorTest, LongMappingNamesDoNotFakeFields) {
	boost::int64_t pss, privateDirty, swap;
	// The rest of an over-long line starts in the middle of a file name.
	std::string head = "00400000-00452000 r-xp 00000000 08:02 173521 /";
	// Pads the line to exactly 4095 characters, what fgets takes with a 4096-byte buffer, so that
	// the next read would begin at the false Swap field.
	std::string name(4095 - head.size(), 'x');
	parseSmaps(head + name + "Swap: 99999 kB\n"
		"Pss: 8 kB\nSwap: 1 kB\n",
		pss, privateDirty, swap);
	EXPECT_EQ(8, pss);
	EXPECT_EQ(1, swap);
	EXPECT_EQ(-1, privateDirty);
}

TEST_F(ProcessMetricsCollectorTest, RealMemory) {
	ProcessMetrics m;
	EXPECT_FALSE(m.isValid());
	EXPECT_EQ(0, m.realMemory());
	m.privateDirty = 300;
	m.rss = 900;
	// A known privateDirty wins over rss, and an unknown swap adds nothing.
	EXPECT_EQ(300, m.realMemory());
	m.privateDirty = -1;
	m.swap = 100;
	// Without privateDirty, rss takes its place: 900 + 100.
	EXPECT_EQ(1000, m.realMemory());
	m.privateDirty = 50;
	EXPECT_EQ(150, m.realMemory());
}

TEST_F(ProcessMetricsCollectorTest, MeasuresThisProcessWithPs) {
	std::vector<pid_t> pids = { getpid() };
	ProcessMetricMap map = collector.collect(pids);
	ASSERT_EQ(1u, map.count(getpid()));
	const ProcessMetrics &m = map[getpid()];
	EXPECT_EQ(getppid(), m.ppid);
	EXPECT_EQ((boost::int32_t) getuid(), m.uid);
	EXPECT_GT(m.rss, 0);
	// Ties the test to the name of its executable; renaming that breaks this check.
	EXPECT_NE(std::string::npos, m.command.find("SystemTools_test")) << m.command;
	if (collector.canMeasureRealMemory) {
		EXPECT_GT(m.pss, 0);
		EXPECT_GE(m.privateDirty, 0);
	}

	boost::int64_t pss, privateDirty, swap;
	// No process has a negative pid, so the figures come back as -1.
	collector.measureRealMemory(-5, pss, privateDirty, swap);
	EXPECT_EQ(-1, pss);
	EXPECT_EQ(-1, swap);
}

} // anonymous namespace
