// The system-metrics agent: prints a report of the machine's metrics once,
// every few seconds, or whenever a line arrives on standard input.
#include "AgentMains.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

#include <Exceptions.h>
#include <SystemTools/SystemMetricsCollector.h>
#include "SystemMetrics/Options.h"

namespace SystemMetricsAgent {

namespace {

const char XML_DECLARATION[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char MSG_COLLECTION_ERROR[] = "An error occurred while collecting system metrics: %s\n";
// Lines longer than this count as several.
const size_t STDIN_LINE_BUFFER_SIZE = 1024;
// Lets the first report have CPU shares to show.
const useconds_t FIRST_CPU_SAMPLE_USEC = 50000;

// One collector and one record serve every report: CPU shares and rates are
// differences against the previous collection.
class Reporter {
public:
	explicit Reporter(const Options &_options)
		: options(_options)
		{ }

	void takeFirstCpuSample() {
		collector.collect(metrics);
		usleep(FIRST_CPU_SAMPLE_USEC);
	}

	// Exits with status 1 on a collection error unless told to go on.
	void printReport() {
		try {
			collector.collect(metrics);
			if (options.xml) {
				std::cout << XML_DECLARATION;
				metrics.toXml(std::cout, options.xmlOptions);
				std::cout << "\n";
			} else {
				metrics.toDescription(std::cout, options.descOptions);
			}
			std::cout.flush();
		} catch (const RuntimeException &e) {
			fprintf(stderr, MSG_COLLECTION_ERROR, e.what());
			if (options.exitOnUnexpectedError) {
				exit(1);
			}
		}
	}

private:
	const Options &options;
	SystemMetricsCollector collector;
	SystemMetrics metrics;
};

int
reportPerStdinLine(Reporter &reporter) {
	char buffer[STDIN_LINE_BUFFER_SIZE];
	while (fgets(buffer, sizeof(buffer), stdin) != nullptr) {
		reporter.printReport();
	}
	return 0;
}

int
reportAndWatch(Reporter &reporter, int interval) {
	reporter.printReport();
	while (interval != NO_WATCH) {
		sleep(interval);
		reporter.printReport();
	}
	return 0;
}

} // anonymous namespace

} // namespace SystemMetricsAgent

int
systemMetricsMain(int argc, char *argv[]) {
	using namespace SystemMetricsAgent;
	Options options = parseOptions(argc, argv);
	if (options.help) {
		printUsage();
		return 0;
	}

	Reporter reporter(options);
	if (options.descOptions.cpu || options.xmlOptions.cpu) {
		reporter.takeFirstCpuSample();
	}
	if (options.readStdin) {
		return reportPerStdinLine(reporter);
	}
	return reportAndWatch(reporter, options.watchInterval);
}
