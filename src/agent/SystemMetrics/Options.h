// The system-metrics agent's command line: `system-metrics [OPTIONS]`, read
// once on the main thread.
#ifndef _CORVANE_SYSTEM_METRICS_AGENT_OPTIONS_H_
#define _CORVANE_SYSTEM_METRICS_AGENT_OPTIONS_H_

#include <SystemTools/SystemMetrics.h>

namespace SystemMetricsAgent {

// The watch interval meaning "print once".
const int NO_WATCH = -1;

struct Options {
	bool xml;
	SystemMetrics::XmlOptions xmlOptions;
	// Colours are on when standard output is a terminal.
	SystemMetrics::DescriptionOptions descOptions;
	// Seconds between reports, or NO_WATCH.
	int watchInterval;
	// Print once for every line of standard input, until its end.
	bool readStdin;
	bool exitOnUnexpectedError;
	bool help;

	Options();
};

// Writes the usage text to standard output.
void printUsage();

// Reads the options from argv[2] on. Prints an error (and for a malformed
// option the usage text) and exits with status 1 on bad input.
Options parseOptions(int argc, char *argv[]);

} // namespace SystemMetricsAgent

#endif
