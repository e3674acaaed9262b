// The text and XML renderings of SystemMetrics.
#include <Constants.h>
#include <SystemTools/SystemMetrics.h>
#include <SystemTools/SystemTime.h>
#include <StrIntTools/StrIntUtils.h>

#include <cstdio>
#include <iomanip>

using std::string;
using std::ostream;

namespace {

// ANSI escape sequences, where the header style combines a blue background, bold and yellow. They
// are written only when options.colors is set, and RESET_COLOR must close a coloured piece or the
// style runs on into the text after it.
const char HEADER_COLOR[] = "\033[44m\033[1m\033[33m";
const char RESET_COLOR[] = "\033[0m";
const char BOLD[] = "\033[1m";
const char RED[] = "\033[31m";
const char GREY[] = "\033[90m";

// The first text stands for a percentage of -2. The question mark stands for a percentage of -1
// and for a negative size, and the last text for an unknown rate or a negative boot time.
const char UNSUPPORTED_TEXT[] = "unsupported by OS";
const char UNKNOWN_SHARE_TEXT[] = "?";
const char UNKNOWN_TEXT[] = "unknown";


// Bold from this share on; idle is never highlighted.
const double BUSY_THRESHOLD = 95;
// Infinity makes the >= test in maybeColorAfterThreshold() false for every finite value.
const double NEVER = std::numeric_limits<double>::infinity();
// Steal on a single CPU may go higher than the average before it turns bold: 25 is bold as the
// average but plain for one CPU.
const double AVERAGE_STEAL_THRESHOLD = 20;
const double CPU_STEAL_THRESHOLD = 35;
const double LOAD_THRESHOLD = 2;
const double MEMORY_USED_THRESHOLD = 90;
// Compared after the division by 1024 in swapRateText(), so a raw rate of 2048 is the first to be
// bold.
const double SWAP_RATE_MB_THRESHOLD = 2;
// Counts the percent sign, so "100%" fills the column exactly.
const int CPU_FIELD_WIDTH = 4;
const int LOAD_FIELD_WIDTH = 5;
// Sizes up to 999999 MB stay aligned; longer ones push the rest of the line to the right.
const int SIZE_FIELD_WIDTH = 6;

// Builds a std::string from a printf format. Short results need one pass through the stack buffer;
// longer ones are formatted a second time into a string of the exact size. The arguments must
// match the format's conversions, as with printf.
template<typename... Args>
string
format(const char *fmt, Args... args) {
	char buffer[128];
	int size = snprintf(buffer, sizeof(buffer), fmt, args...);
	if (size < 0) {
		return string();
	}
	// snprintf returns the length without the terminating NUL, so 127 characters still fit in the
	// 128 bytes, while a result of 128 has already been cut short.
	if ((size_t) size < sizeof(buffer)) {
		return string(buffer, size);
	}
	// The extra character leaves room for the NUL that snprintf writes; the resize below drops it
	// again.
	string result(size + 1, '\0');
	snprintf(&result[0], result.size(), fmt, args...);
	result.resize(size);
	return result;
}

// ctime_r ends its text with a newline, which strip() removes so that the text sits directly
// between XML tags. A time that cannot be converted gives an empty string.
string
localTimeText(time_t t) {
	char buffer[64];
	if (ctime_r(&t, buffer) == NULL) {
		return string();
	}
	return strip(buffer);
}

string
coloredUnknown(const SystemMetrics::DescriptionOptions &options) {
	if (options.colors) {
		return string(GREY) + UNKNOWN_TEXT + RESET_COLOR;
	} else {
		return UNKNOWN_TEXT;
	}
}

// The number is left-aligned in two places, so the colons line up for CPUs 1 to 99. The wide form
// is for the list below the longer "Interference from other VMs" line.
string
cpuLabel(unsigned int number, bool wide) {
	if (wide) {
		return format("  CPU %-2u                   : ", number);
	} else {
		return format("  CPU %-2u          : ", number);
	}
}

// The threshold is tested on the unrounded MB value: a rate of 3072 gives a bold "3.0", while 2007
// also prints as "2.0" but stays plain because it is just under 2.
string
swapRateText(const SystemMetrics::DescriptionOptions &options, double rate) {
	if (SystemMetrics::isUnknownRate(rate)) {
		return coloredUnknown(options);
	}
	double mb = rate / 1024;
	return SystemMetrics::maybeColorAfterThreshold(options, format("%.1f", mb), mb,
		SWAP_RATE_MB_THRESHOLD) + " MB/sec";
}

} // anonymous namespace


void
SystemMetrics::outputHeader(ostream &stream, const DescriptionOptions &options,
	const char *title)
{
	if (options.colors) {
		stream << HEADER_COLOR;
	}
	stream << "------------- " << title << " -------------";
	if (options.colors) {
		stream << RESET_COLOR;
	}
	stream << std::endl;
}

// Pads on the left and never truncates: "7%" at width 4 becomes two spaces and "7%". Bytes are
// counted, so text must be padded before colour codes are added, or the invisible codes would use
// up the width.
string
SystemMetrics::formatWidth(const string &text, int width) {
	if (width > 0 && text.size() < (size_t) width) {
		return string(width - text.size(), ' ') + text;
	} else {
		return text;
	}
}

// The number is passed beside its text so that padding and rounding do not influence the decision.
// A value equal to the threshold is already highlighted.
string
SystemMetrics::maybeColorAfterThreshold(const DescriptionOptions &options,
	const string &text, double value, double threshold)
{
	if (options.colors && value >= threshold) {
		return BOLD + text + RESET_COLOR;
	} else {
		return text;
	}
}

// Negative markers share the double with real percentages: -2 means the OS does not offer the
// figure, -1 that it is not known. They are tested first, with exact comparison, so that they are
// never printed as numbers. In all three cases the text is padded before it is coloured.
string
SystemMetrics::formatPercent(const DescriptionOptions &options, double value,
	int precision, int width, double threshold)
{
	if (value == -2) {
		string text = formatWidth(UNSUPPORTED_TEXT, width);
		return options.colors ? GREY + text + RESET_COLOR : text;
	} else if (value == -1) {
		string text = formatWidth(UNKNOWN_SHARE_TEXT, width);
		return options.colors ? RED + text + RESET_COLOR : text;
	} else {
		// The raw value meets the threshold, not the rounded one: with precision 0 and a threshold
		// of 95, 94.6 prints as "95%" without bold.
		return maybeColorAfterThreshold(options,
			formatWidth(format("%.*f%%", precision, value), width),
			value, threshold);
	}
}

string
SystemMetrics::formatPercent0(const DescriptionOptions &options, double value,
	int width, double threshold)
{
	return formatPercent(options, value, 0, width, threshold);
}

string
SystemMetrics::formatPercent2(const DescriptionOptions &options, double value,
	int width, double threshold)
{
	return formatPercent(options, value, 2, width, threshold);
}

// Integer division drops the remainder, so 2047 KB shows as 1 MB. A negative size means unknown
// and becomes a question mark.
string
SystemMetrics::kbToMb(boost::int64_t kb) {
	if (kb < 0) {
		return UNKNOWN_SHARE_TEXT;
	} else {
		return toString((long long) (kb / 1024));
	}
}

double
SystemMetrics::usedPercentage(boost::int64_t used, boost::int64_t total) {
	// Without a known, non-zero total there is no meaningful share.
	if (used < 0 || total <= 0) {
		// The same -1 that formatPercent() renders as a question mark, so callers can pass the
		// result straight on.
		return -1;
	} else {
		// The cast forces floating-point division; with integers, 512 of 2048 would give 0 instead
		// of 25.
		return used / (double) total * 100;
	}
}

void
SystemMetrics::toDescription(ostream &stream, const DescriptionOptions &options) const {
	const int W = CPU_FIELD_WIDTH;
	stream << std::right << std::setfill(' ');

	if (options.general) {
		outputHeader(stream, options, "General");
		stream << "Kernel version    : " << kernelVersion << std::endl;
		stream << "Uptime            : ";
		if (bootTime < 0) {
			stream << coloredUnknown(options);
		} else {
			stream << distanceOfTimeInWords(bootTime, 0);
		}
		stream << std::endl;
		stream << "Load averages     : "
			<< formatPercent2(options, loadAvg1, LOAD_FIELD_WIDTH, LOAD_THRESHOLD) << ", "
			<< formatPercent2(options, loadAvg5, LOAD_FIELD_WIDTH, LOAD_THRESHOLD) << ", "
			<< formatPercent2(options, loadAvg15, LOAD_FIELD_WIDTH, LOAD_THRESHOLD)
			<< std::endl;
		// A rate of -2 drops the whole line, while a rate that is merely unknown keeps the line
		// and says so.
		if (forkRate != -2) {
			stream << "Fork rate         : ";
			if (isUnknownRate(forkRate)) {
				stream << coloredUnknown(options);
			} else {
				stream << format("%.1f", forkRate) << "/sec";
			}
			stream << std::endl;
		}
		stream << std::endl;
	}

	if (options.cpu) {
		outputHeader(stream, options, "CPU");
		if (!cpus.empty()) {
			stream << "Number of CPUs    : " << format("%4u", ncpus()) << std::endl;
			stream << "Average CPU usage : "
				<< formatPercent0(options, avgCpuUsage(), W, BUSY_THRESHOLD) << "  -- "
				<< formatPercent0(options, avgUserCpuUsage(), W, BUSY_THRESHOLD) << " user, "
				<< formatPercent0(options, avgNiceCpuUsage(), W, BUSY_THRESHOLD) << " nice, "
				<< formatPercent0(options, avgSystemCpuUsage(), W, BUSY_THRESHOLD) << " system, "
				<< formatPercent0(options, avgIdleCpuUsage(), W, NEVER) << " idle"
				<< std::endl;
		} else {
			stream << "Number of CPUs    : unknown" << std::endl;
		}
		// CPUs are numbered from 1 in the output, although the vector is indexed from 0.
		for (unsigned int i = 0; i < cpus.size(); i++) {
			const CpuUsage &cpu = cpus[i];
			stream << cpuLabel(i + 1, false)
				<< formatPercent0(options, cpu.usage(), W, BUSY_THRESHOLD) << "  -- "
				<< formatPercent0(options, cpu.userPct(), W, BUSY_THRESHOLD) << " user, "
				<< formatPercent0(options, cpu.nicePct(), W, BUSY_THRESHOLD) << " nice, "
				<< formatPercent0(options, cpu.systemPct(), W, BUSY_THRESHOLD) << " system, "
				<< formatPercent0(options, cpu.idlePct(), W, NEVER) << " idle"
				<< std::endl;
		}
		// The average decides for the whole block: at -2 the per-CPU lines are left out too,
		// whereas an average of -1 still prints, as a question mark.
		if (avgIoWaitCpuUsage() != -2) {
			stream << "I/O pressure      : "
				<< formatPercent0(options, avgIoWaitCpuUsage(), W, BUSY_THRESHOLD)
				<< std::endl;
			for (unsigned int i = 0; i < cpus.size(); i++) {
				stream << cpuLabel(i + 1, false)
					<< formatPercent0(options, cpus[i].ioWaitPct(), W, BUSY_THRESHOLD)
					<< std::endl;
			}
		}
		if (avgStealCpuUsage() != -2) {
			stream << "Interference from other VMs: "
				<< formatPercent0(options, avgStealCpuUsage(), W, AVERAGE_STEAL_THRESHOLD)
				<< std::endl;
			for (unsigned int i = 0; i < cpus.size(); i++) {
				stream << cpuLabel(i + 1, true)
					<< formatPercent0(options, cpus[i].stealPct(), W, CPU_STEAL_THRESHOLD)
					<< std::endl;
			}
		}
		stream << std::endl;
	}

	if (options.memory) {
		outputHeader(stream, options, "Memory");
		stream << "RAM total         : " << formatWidth(kbToMb(ramTotal), SIZE_FIELD_WIDTH)
			<< " MB" << std::endl;
		// Width 1 means no padding inside the parentheses. With 1048576 KB used of 4194304 KB, the
		// line shows 1024 MB and (25%).
		stream << "RAM used          : " << formatWidth(kbToMb(ramUsed), SIZE_FIELD_WIDTH)
			<< " MB (" << formatPercent0(options, usedPercentage(ramUsed, ramTotal), 1,
				MEMORY_USED_THRESHOLD) << ")" << std::endl;
		stream << "RAM free          : " << formatWidth(kbToMb(ramFree()), SIZE_FIELD_WIDTH)
			<< " MB" << std::endl;
		stream << "Swap total        : " << formatWidth(kbToMb(swapTotal), SIZE_FIELD_WIDTH)
			<< " MB" << std::endl;
		// On a machine without swap the total is 0, so usedPercentage() returns -1 and the share
		// reads (?) instead of dividing by zero.
		stream << "Swap used         : " << formatWidth(kbToMb(swapUsed), SIZE_FIELD_WIDTH)
			<< " MB (" << formatPercent0(options, usedPercentage(swapUsed, swapTotal), 1,
				MEMORY_USED_THRESHOLD) << ")" << std::endl;
		stream << "Swap free         : " << formatWidth(kbToMb(swapFree()), SIZE_FIELD_WIDTH)
			<< " MB" << std::endl;
		if (swapInRate != -2) {
			stream << "Swap in           : " << swapRateText(options, swapInRate) << std::endl;
		}
		if (swapOutRate != -2) {
			stream << "Swap out          : " << swapRateText(options, swapOutRate) << std::endl;
		}
		stream << std::endl;
	}
}

// Unlike toDescription(), this writes raw values: sizes stay in KB, and the markers are not
// translated, so a fork rate of -2 appears as -2.00. Readers of the XML have to know the negative
// markers.
void
SystemMetrics::toXml(ostream &stream, const XmlOptions &options) const {
	// Fixed notation with two decimals keeps large or small doubles out of exponent form; integers
	// are not affected.
	stream << std::fixed << std::setprecision(2);
	stream << "<system_metrics version=\"1.0\">";

	if (options.general) {
		// Read once, so that the current time and the uptime seconds in one report agree: with now
		// at 1000 and a boot time of 400, the uptime is 600.
		time_t now = SystemTime::get();
		stream << "<general>";
		stream << "<current_time>"
			<< "<localtime>" << localTimeText(now) << "</localtime>"
			<< "<timestamp>" << now << "</timestamp>"
			<< "</current_time>";
		stream << "<corvane_version>" << CORVANE_VERSION << "</corvane_version>";
		stream << "<kernel_version>" << kernelVersion << "</kernel_version>";
		stream << "<boottime>"
			<< "<localtime>" << localTimeText(bootTime) << "</localtime>"
			<< "<timestamp>" << bootTime << "</timestamp>"
			<< "</boottime>";
		stream << "<uptime>"
			<< "<seconds>" << (now - bootTime) << "</seconds>"
			<< "<description>" << distanceOfTimeInWords(bootTime, 0) << "</description>"
			<< "</uptime>";
		stream << "<load_averages>"
			<< "<one>" << loadAvg1 << "</one>"
			<< "<five>" << loadAvg5 << "</five>"
			<< "<fifteen>" << loadAvg15 << "</fifteen>"
			<< "</load_averages>";
		stream << "<fork_rate>" << forkRate << "</fork_rate>";
		stream << "</general>";
	}

	if (options.cpu) {
		stream << "<cpu_metrics>";
		stream << "<ncpus>" << ncpus() << "</ncpus>";
		// Without CPU entries the average element is absent, but the cpus element below is still
		// written, empty.
		if (!cpus.empty()) {
			stream << "<average>"
				<< "<usage>" << avgCpuUsage() << "</usage>"
				<< "<user>" << avgUserCpuUsage() << "</user>"
				<< "<nice>" << avgNiceCpuUsage() << "</nice>"
				<< "<system>" << avgSystemCpuUsage() << "</system>"
				<< "<iowait>" << avgIoWaitCpuUsage() << "</iowait>"
				<< "<idle>" << avgIdleCpuUsage() << "</idle>"
				<< "<steal>" << avgStealCpuUsage() << "</steal>"
				<< "</average>";
		}
		stream << "<cpus>";
		for (unsigned int i = 0; i < cpus.size(); i++) {
			const CpuUsage &cpu = cpus[i];
			stream << "<cpu>"
				<< "<number>" << (i + 1) << "</number>"
				<< "<usage>" << cpu.usage() << "</usage>"
				<< "<user>" << cpu.userPct() << "</user>"
				<< "<nice>" << cpu.nicePct() << "</nice>"
				<< "<system>" << cpu.systemPct() << "</system>"
				<< "<io_wait>" << cpu.ioWaitPct() << "</io_wait>"
				<< "<idle>" << cpu.idlePct() << "</idle>"
				<< "<steal>" << cpu.stealPct() << "</steal>"
				<< "</cpu>";
		}
		stream << "</cpus>";
		stream << "</cpu_metrics>";
	}

	if (options.memory) {
		stream << "<memory_metrics>"
			<< "<ram_total>" << ramTotal << "</ram_total>"
			<< "<ram_used>" << ramUsed << "</ram_used>"
			<< "<ram_free>" << ramFree() << "</ram_free>"
			<< "<swap_total>" << swapTotal << "</swap_total>"
			<< "<swap_used>" << swapUsed << "</swap_used>"
			<< "<swap_free>" << swapFree() << "</swap_free>"
			<< "<swap_in_rate>" << swapInRate << "</swap_in_rate>"
			<< "<swap_out_rate>" << swapOutRate << "</swap_out_rate>"
			<< "</memory_metrics>";
	}

	stream << "</system_metrics>";
}
