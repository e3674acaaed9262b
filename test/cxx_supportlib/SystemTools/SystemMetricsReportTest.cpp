/*
 * Checks how a SystemMetrics record is turned into a text report and an XML document, and the
 * formatting helpers behind the text. The fixture fills the record by hand and fixes both clock
 * and time zone, because uptime and local times depend on them. Tests then alter the record or the
 * options and compare either the full output or telling fragments. Special values are treated
 * differently by the two formats: the text words or omits them, the XML prints them as plain
 * numbers.
 */
#include <gtest/gtest.h>
#include <SystemTools/SystemMetrics.h>
#include <SystemTools/SystemTime.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

const time_t NOW = 1700000000; // Tue Nov 14 22:13:20 2023 UTC

// Shares run from 0 to 32767, which stands for 100%; a negative share means that the figure is not
// known.
SystemMetrics::CpuUsage
cpuWithShares(int user, int nice, int system, int idle, int iowait, int steal) {
	SystemMetrics::CpuUsage cpu;
	cpu.userFraction = user;
	cpu.niceFraction = nice;
	cpu.systemFraction = system;
	cpu.idleFraction = idle;
	cpu.iowaitFraction = iowait;
	cpu.stealFraction = steal;
	return cpu;
}

class SystemMetricsReportTest: public ::testing::Test {
protected:
	SystemMetrics metrics;
	std::string oldTz;
	// Tells a TZ that was unset from one that was set to an empty string, so that TearDown can
	// restore either.
	bool hadTz;

	void SetUp() override {
		const char *tz = getenv("TZ");
		hadTz = tz != NULL;
		if (hadTz) {
			// Copied, because the setenv call below may invalidate the pointer returned by getenv.
			oldTz = tz;
		}
		setenv("TZ", "UTC", 1);
		// Makes the C library pick up the changed TZ before any local time is formatted.
		tzset();
		// Takes whole seconds. Uptime is this time minus bootTime.
		SystemTime::force(NOW);

		metrics.kernelVersion = "6.1.0-test";
		// 90061 = 86400 + 3600 + 60 + 1, so each unit of the uptime text shows a 1.
		metrics.bootTime = NOW - 90061;
		metrics.loadAvg1 = 0.52;
		metrics.loadAvg5 = 2.5;
		metrics.loadAvg15 = -1;
		metrics.forkRate = 12.3;
		// About 10% user, 10% system and 80% idle.
		metrics.cpus.push_back(cpuWithShares(3276, 0, 3276, 26213, 0, 0));
		// I/O wait is at its maximum although user and idle already fill the processor, since it
		// is reported apart from them. The unknown steal share makes the average over both
		// processors unknown too.
		metrics.cpus.push_back(cpuWithShares(16383, 0, 0, 16383, 32767, -1));
		// Memory sizes are in KB: 2097152 / 1024 gives the 2048 MB of the text report.
		metrics.ramTotal = 2097152;
		metrics.ramUsed = 1048576;
		metrics.swapTotal = 0;
		metrics.swapUsed = 0;
		// The meter's own marker for a speed that cannot be computed yet, distinct from -1 and -2.
		metrics.swapInRate = (double) SystemMetrics::Meter::unknownSpeed();
		metrics.swapOutRate = 3072;
	}

	void TearDown() override {
		// Clock and time zone are process-wide, so both must be put back for the tests that
		// follow.
		SystemTime::release();
		if (hadTz) {
			setenv("TZ", oldTz.c_str(), 1);
		} else {
			unsetenv("TZ");
		}
		tzset();
	}

	std::string description(bool colors = false) {
		SystemMetrics::DescriptionOptions options;
		options.colors = colors;
		std::ostringstream stream;
		metrics.toDescription(stream, options);
		return stream.str();
	}

	// Takes the record as an argument so that it can also render one other than the fixture's.
	std::string xml(const SystemMetrics &m) {
		std::ostringstream stream;
		m.toXml(stream, SystemMetrics::XmlOptions());
		return stream.str();
	}
};

TEST_F(SystemMetricsReportTest, TextReport) {
	// Averages are taken over the two processors: usage is (20 + 50) / 2 = 35 and I/O pressure (0
	// + 100) / 2 = 50. Unknown values become a question mark padded to the column width, and so
	// does the percentage of used swap, because a total of 0 leaves nothing to divide by.
	EXPECT_EQ(
		"------------- General -------------\n"
		"Kernel version    : 6.1.0-test\n"
		"Uptime            : 1d 1h 1m 1s\n"
		"Load averages     : 0.52%, 2.50%,     ?\n"
		"Fork rate         : 12.3/sec\n"
		"\n"
		"------------- CPU -------------\n"
		"Number of CPUs    :    2\n"
		"Average CPU usage :  35%  --  30% user,   0% nice,   5% system,  65% idle\n"
		"  CPU 1           :  20%  --  10% user,   0% nice,  10% system,  80% idle\n"
		"  CPU 2           :  50%  --  50% user,   0% nice,   0% system,  50% idle\n"
		"I/O pressure      :  50%\n"
		"  CPU 1           :   0%\n"
		"  CPU 2           : 100%\n"
		"Interference from other VMs:    ?\n"
		"  CPU 1                    :   0%\n"
		"  CPU 2                    :    ?\n"
		"\n"
		"------------- Memory -------------\n"
		"RAM total         :   2048 MB\n"
		"RAM used          :   1024 MB (50%)\n"
		"RAM free          :   1024 MB\n"
		"Swap total        :      0 MB\n"
		"Swap used         :      0 MB (?)\n"
		"Swap free         :      0 MB\n"
		"Swap in           : unknown\n"
		"Swap out          : 3.0 MB/sec\n"
		"\n",
		description());
}

TEST_F(SystemMetricsReportTest, XmlReport) {
	// Raw values are kept here: the unknown load and steal appear as -1.00, and the unknown swap
	// rate as the marker's full number. Memory stays in KB, and boottime is 1700000000 - 90061.
	EXPECT_EQ(
		"<system_metrics version=\"1.0\">"
		"<general>"
		"<current_time><localtime>Tue Nov 14 22:13:20 2023</localtime>"
		"<timestamp>1700000000</timestamp></current_time>"
		"<corvane_version>6.1.0</corvane_version>"
		"<kernel_version>6.1.0-test</kernel_version>"
		"<boottime><localtime>Mon Nov 13 21:12:19 2023</localtime>"
		"<timestamp>1699909939</timestamp></boottime>"
		"<uptime><seconds>90061</seconds><description>1d 1h 1m 1s</description></uptime>"
		"<load_averages><one>0.52</one><five>2.50</five><fifteen>-1.00</fifteen></load_averages>"
		"<fork_rate>12.30</fork_rate>"
		"</general>"
		"<cpu_metrics><ncpus>2</ncpus>"
		"<average><usage>35.00</usage><user>30.00</user><nice>0.00</nice><system>5.00</system>"
		"<iowait>50.00</iowait><idle>65.00</idle><steal>-1.00</steal></average>"
		"<cpus>"
		"<cpu><number>1</number><usage>20.00</usage><user>10.00</user><nice>0.00</nice>"
		"<system>10.00</system><io_wait>0.00</io_wait><idle>80.00</idle><steal>0.00</steal></cpu>"
		"<cpu><number>2</number><usage>50.00</usage><user>50.00</user><nice>0.00</nice>"
		"<system>0.00</system><io_wait>100.00</io_wait><idle>50.00</idle><steal>-1.00</steal></cpu>"
		"</cpus></cpu_metrics>"
		"<memory_metrics><ram_total>2097152</ram_total><ram_used>1048576</ram_used>"
		"<ram_free>1048576</ram_free><swap_total>0</swap_total><swap_used>0</swap_used>"
		"<swap_free>0</swap_free><swap_in_rate>18446744073709551616.00</swap_in_rate>"
		"<swap_out_rate>3072.00</swap_out_rate></memory_metrics>"
		"</system_metrics>",
		xml(metrics));
}

TEST_F(SystemMetricsReportTest, FreshRecord) {
	SystemMetrics fresh;
	EXPECT_EQ(-2, fresh.forkRate);
	EXPECT_EQ(-2, fresh.swapInRate);
	EXPECT_EQ(-2, fresh.swapOutRate);
	EXPECT_EQ(-1, fresh.ramTotal);
	EXPECT_EQ(-1, fresh.swapFree());
	EXPECT_EQ(-1, fresh.loadAvg15);
	EXPECT_EQ(0u, fresh.ncpus());
	// With no processors there is nothing to average, so the result is -1 instead of a division by
	// zero.
	EXPECT_EQ(-1, fresh.avgCpuUsage());

	std::ostringstream stream;
	fresh.toDescription(stream, SystemMetrics::DescriptionOptions());
	std::string text = stream.str();
	// A rate of -2 drops its whole row from the text, whereas other missing figures keep theirs
	// with a placeholder.
	EXPECT_EQ(std::string::npos, text.find("Fork rate"));
	EXPECT_EQ(std::string::npos, text.find("Swap in"));
	EXPECT_NE(std::string::npos, text.find("\nUptime            : unknown\n"));
	EXPECT_NE(std::string::npos, text.find("\nNumber of CPUs    : unknown\n"));
	EXPECT_NE(std::string::npos, text.find("\nRAM used          :      ? MB (?)\n"));
	EXPECT_EQ(std::string::npos, text.find("nan"));

	std::string doc = xml(fresh);
	EXPECT_NE(std::string::npos, doc.find("<ncpus>0</ncpus><cpus></cpus>"));
	// The average element is left out without processors, but the empty cpus element remains.
	EXPECT_EQ(std::string::npos, doc.find("<average>"));
	EXPECT_NE(std::string::npos, doc.find("<fork_rate>-2.00</fork_rate>"));
}

TEST_F(SystemMetricsReportTest, UnknownRatesAfterOneCollection) {
	metrics.forkRate = (double) SystemMetrics::Meter::unknownSpeed();
	// Both the meter's marker and -1 keep the row and read "unknown"; only -2 removes it.
	EXPECT_NE(std::string::npos, description().find("\nFork rate         : unknown\n"));
	metrics.forkRate = -1;
	EXPECT_NE(std::string::npos, description().find("\nFork rate         : unknown\n"));
	EXPECT_NE(std::string::npos, description(true).find(
		"\nFork rate         : \033[90munknown\033[0m\n"));
}

TEST_F(SystemMetricsReportTest, Colors) {
	SystemMetrics::DescriptionOptions colors;
	colors.colors = true;
	SystemMetrics::DescriptionOptions plain;

	// The arguments after the options are value, minimum width and the limit for bold: 97 exceeds
	// 95, 94 does not. The width of 4 includes the percent sign and excludes the escape codes, so
	// columns stay aligned.
	EXPECT_EQ("\033[1m 97%\033[0m", SystemMetrics::formatPercent0(colors, 97, 4, 95));
	EXPECT_EQ(" 94%", SystemMetrics::formatPercent0(colors, 94, 4, 95));
	EXPECT_EQ(" 97%", SystemMetrics::formatPercent0(plain, 97, 4, 95));
	EXPECT_EQ("\033[31m   ?\033[0m", SystemMetrics::formatPercent0(colors, -1, 4, 95));
	// The wording for -2 is longer than the width and is printed in full.
	EXPECT_EQ("\033[90munsupported by OS\033[0m",
		SystemMetrics::formatPercent0(colors, -2, 4, 95));

	// One processor fully busy and one fully idle, so the same 100% appears both as a highlighted
	// usage and as a plain idle share.
	metrics.cpus[0] = cpuWithShares(32767, 0, 0, 0, 0, 0);
	metrics.cpus[1] = cpuWithShares(0, 0, 0, 32767, 0, 0);
	std::string text = description(true);
	EXPECT_EQ(0u, text.find("\033[44m\033[1m\033[33m------------- General -------------\033[0m\n"));
	EXPECT_NE(std::string::npos, text.find(
		"  CPU 1           : \033[1m100%\033[0m  -- \033[1m100%\033[0m user,"));
	// Idle is never highlighted.
	EXPECT_NE(std::string::npos, text.find("   0% system, 100% idle\n"));
	// A load of 2 or more is bold.
	EXPECT_NE(std::string::npos, text.find("0.52%, \033[1m2.50%\033[0m, \033[31m    ?\033[0m\n"));
	// Only the number is bold, not its unit.
	EXPECT_NE(std::string::npos, text.find("Swap out          : \033[1m3.0\033[0m MB/sec\n"));
}

TEST_F(SystemMetricsReportTest, FormattingSteps) {
	SystemMetrics::DescriptionOptions plain;
	EXPECT_EQ("   ?", SystemMetrics::formatPercent0(plain, -1, 4, 95));
	EXPECT_EQ("unsupported by OS", SystemMetrics::formatPercent0(plain, -2, 4, 95));
	// Percentages are rounded, so a share cut to 3276 still prints as 10%.
	EXPECT_EQ("10%", SystemMetrics::formatPercent0(plain, 9.998, 1, 90));
	EXPECT_EQ(" 0.52%", SystemMetrics::formatPercent2(plain, 0.52, 6, 2));
	// Megabytes are cut, not rounded: 1048575 KB is just short of 1024 MB.
	EXPECT_EQ("1023", SystemMetrics::kbToMb(1048575));
	EXPECT_EQ("?", SystemMetrics::kbToMb(-1));
	// The width is only a minimum; longer text passes through whole.
	EXPECT_EQ(std::string(200, 'x'), SystemMetrics::formatWidth(std::string(200, 'x'), 4));

	// A zero or unknown total gives -1, never a division by zero.
	EXPECT_EQ(-1, SystemMetrics::usedPercentage(10, 0));
	EXPECT_EQ(-1, SystemMetrics::usedPercentage(10, -1));
	EXPECT_EQ(-1, SystemMetrics::usedPercentage(-1, -1));
	EXPECT_EQ(25, SystemMetrics::usedPercentage(1, 4));
}

TEST_F(SystemMetricsReportTest, SectionsCanBeLeftOut) {
	SystemMetrics::DescriptionOptions options;
	options.general = false;
	options.memory = false;
	std::ostringstream stream;
	metrics.toDescription(stream, options);
	// Position 0 shows that a skipped section leaves no blank line or heading behind.
	EXPECT_EQ(0u, stream.str().find("------------- CPU -------------\n"));
	EXPECT_EQ(std::string::npos, stream.str().find("Memory"));

	SystemMetrics::XmlOptions xmlOptions;
	xmlOptions.cpu = false;
	xmlOptions.general = false;
	std::ostringstream doc;
	metrics.toXml(doc, xmlOptions);
	// The root element and its version are written whichever sections are chosen.
	EXPECT_EQ(0u, doc.str().find("<system_metrics version=\"1.0\"><memory_metrics>"));
}

} // anonymous namespace
