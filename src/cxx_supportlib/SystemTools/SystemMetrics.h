// SystemMetrics: a snapshot of the host (per-CPU time shares, load
// averages, RAM and swap use, swap activity, fork rate, boot time, kernel
// release), filled by SystemMetricsCollector and rendered as a text report
// or an XML document.
//
// Rates and CPU shares are differences against the previous collection into
// the same record, so a caller keeps one record and collects into it again
// and again. Special values: -1 unknown, -2 not supported on this system.
// A record belongs to one thread.
#ifndef _CORVANE_SYSTEM_TOOLS_SYSTEM_METRICS_H_
#define _CORVANE_SYSTEM_TOOLS_SYSTEM_METRICS_H_

#include <boost/cstdint.hpp>
#include <ctime>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <Utils/SpeedMeter.h>

class SystemMetrics {
public:
	typedef SpeedMeter<boost::uint64_t, 8, 1000000, 60000000> Meter;

	// Shares are in units of 1/32767 of the last interval.
	static const boost::int16_t FULL_SHARE = 32767;

	struct CpuUsage {
		// Cumulative counters (kernel clock ticks) at the previous collection.
		boost::uint64_t user, nice, system, iowait, idle, steal;
		boost::int16_t userFraction, niceFraction, systemFraction,
			iowaitFraction, idleFraction, stealFraction;

		CpuUsage()
			: user(0), nice(0), system(0), iowait(0), idle(0), steal(0),
			  userFraction(-1), niceFraction(-1), systemFraction(-1),
			  iowaitFraction(-1), idleFraction(-1), stealFraction(-1)
			{ }

		// A negative share stays as it is (-1, -2); otherwise percent.
		static double fracToPercentage(boost::int16_t fraction) {
			if (fraction < 0) {
				return fraction;
			} else {
				return fraction / (double) FULL_SHARE * 100;
			}
		}

		double userPct() const { return fracToPercentage(userFraction); }
		double nicePct() const { return fracToPercentage(niceFraction); }
		double systemPct() const { return fracToPercentage(systemFraction); }
		double ioWaitPct() const { return fracToPercentage(iowaitFraction); }
		double idlePct() const { return fracToPercentage(idleFraction); }
		double stealPct() const { return fracToPercentage(stealFraction); }

		double usage() const {
			if (userFraction < 0 || niceFraction < 0 || systemFraction < 0) {
				return -1;
			} else {
				return userPct() + nicePct() + systemPct();
			}
		}
	};

	struct DescriptionOptions {
		bool general, cpu, memory, colors;

		DescriptionOptions()
			: general(true), cpu(true), memory(true), colors(false)
			{ }
	};

	struct XmlOptions {
		bool general, cpu, memory;

		XmlOptions()
			: general(true), cpu(true), memory(true)
			{ }
	};

	Meter forkRateMeter;
	Meter swapInMeter;
	Meter swapOutMeter;
	std::vector<CpuUsage> cpus;
	// In KiB.
	boost::int64_t ramTotal, ramUsed, swapTotal, swapUsed;
	double loadAvg1, loadAvg5, loadAvg15;
	time_t bootTime;
	// Per second; -2 until collected, -1 unknown, and the speed meter's
	// unknown value until two samples one second apart exist.
	double forkRate;
	double swapInRate, swapOutRate;
	std::string kernelVersion;

	SystemMetrics();

	unsigned int ncpus() const {
		return cpus.size();
	}

	boost::int64_t ramFree() const;
	boost::int64_t swapFree() const;

	// Averages over all CPUs; the first negative per-CPU value is returned
	// as it is, -1 without CPUs, never above 100.
	double avgUserCpuUsage() const;
	double avgNiceCpuUsage() const;
	double avgSystemCpuUsage() const;
	double avgIoWaitCpuUsage() const;
	double avgIdleCpuUsage() const;
	double avgStealCpuUsage() const;
	double avgCpuUsage() const;

	static bool isUnknownRate(double rate) {
		return rate < 0 || rate == (double) Meter::unknownSpeed();
	}

	void toDescription(std::ostream &stream, const DescriptionOptions &options) const;
	// Leaves the stream in fixed notation with precision 2.
	void toXml(std::ostream &stream, const XmlOptions &options) const;

	// Formatting steps of the text report.
	static void outputHeader(std::ostream &stream, const DescriptionOptions &options,
		const char *title);
	static std::string formatWidth(const std::string &text, int width);
	static std::string maybeColorAfterThreshold(const DescriptionOptions &options,
		const std::string &text, double value, double threshold);
	static std::string formatPercent(const DescriptionOptions &options, double value,
		int precision, int width, double threshold);
	static std::string formatPercent0(const DescriptionOptions &options, double value,
		int width, double threshold);
	static std::string formatPercent2(const DescriptionOptions &options, double value,
		int width, double threshold);
	static std::string kbToMb(boost::int64_t kb);
	// used / total in percent, or -1 when either is unknown or total is 0.
	static double usedPercentage(boost::int64_t used, boost::int64_t total);

private:
	template<typename Getter>
	double averageOverCpus(const Getter &getter) const;
	double divideTotalCpuUsageByNCpus(double total) const;
};

#endif
