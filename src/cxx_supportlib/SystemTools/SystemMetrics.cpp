/*
 * Derives figures from the raw values in a record: free RAM and swap, and CPU use averaged over
 * all CPUs. Each average passes a small getter to averageOverCpus(), which adds up the percentages
 * and hands the total to divideTotalCpuUsageByNCpus(). Negative markers pass through instead of
 * entering the arithmetic.
 */
#include <SystemTools/SystemMetrics.h>

// The collector queries the boot time only while it is -1, so this initial value matters.
SystemMetrics::SystemMetrics()
	: ramTotal(-1),
	  ramUsed(-1),
	  swapTotal(-1),
	  swapUsed(-1),
	  loadAvg1(-1),
	  loadAvg5(-1),
	  loadAvg15(-1),
	  bootTime(-1),
	  forkRate(-2),
	  swapInRate(-2),
	  swapOutRate(-2)
	{ }

boost::int64_t
SystemMetrics::ramFree() const {
	if (ramTotal == -1 || ramUsed == -1) {
		return -1;
	} else {
		return ramTotal - ramUsed;
	}
}

boost::int64_t
SystemMetrics::swapFree() const {
	if (swapTotal == -1 || swapUsed == -1) {
		return -1;
	} else {
		return swapTotal - swapUsed;
	}
}

double
SystemMetrics::divideTotalCpuUsageByNCpus(double total) const {
	if (cpus.empty()) {
		return -1;
	}
	// A total of 250 over 4 CPUs gives 62.5.
	double result = total / cpus.size();
	if (result > 100) {
		result = 100;
	}
	return result;
}

template<typename Getter>
double
SystemMetrics::averageOverCpus(const Getter &getter) const {
	double total = 0;
	for (const CpuUsage &cpu: cpus) {
		double value = getter(cpu);
		// A marker such as -2 would distort the sum, so a single CPU without a figure decides the
		// whole average.
		if (value < 0) {
			return value;
		}
		total += value;
	}
	return divideTotalCpuUsageByNCpus(total);
}

double
SystemMetrics::avgUserCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.userPct(); });
}

double
SystemMetrics::avgNiceCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.nicePct(); });
}

double
SystemMetrics::avgSystemCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.systemPct(); });
}

double
SystemMetrics::avgIoWaitCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.ioWaitPct(); });
}

double
SystemMetrics::avgIdleCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.idlePct(); });
}

double
SystemMetrics::avgStealCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.stealPct(); });
}

double
SystemMetrics::avgCpuUsage() const {
	return averageOverCpus([](const CpuUsage &cpu) { return cpu.usage(); });
}
