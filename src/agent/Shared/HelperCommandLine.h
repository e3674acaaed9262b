// The command-line shape shared by exec-helper and file-read-helper:
// `<subcommand> [OPTIONS...] <ARGUMENT> ...`, where the options are one flag
// with a value and "-h"/"--help", and end at the first argument that does
// not begin with "-". Read once on the main thread.
#ifndef _CORVANE_AGENT_HELPER_COMMAND_LINE_H_
#define _CORVANE_AGENT_HELPER_COMMAND_LINE_H_

#include <string>

namespace Agent {

typedef void (*UsagePrinter)();

struct HelperCommandLine {
	// The value of the last `valueFlag` given; empty when none.
	std::string value;
	bool hasValue;
	// The index of the first argument after the options (argc when none).
	int firstArgIndex;
};

// Reads the options from argv[2] on. Without any argument after the
// sub-command, and for "--help", prints the usage (status 1 and 0); an
// unknown option prints "ERROR: unrecognized argument <arg>. Please type
// '<argv[0]> <subcommand> --help' for usage." and a flag without its value
// "ERROR: extra argument required for <flag>" with the usage, both exiting
// with status 1.
HelperCommandLine parseHelperCommandLine(int argc, char *argv[], const char *subcommand,
	const char *valueFlag, UsagePrinter printUsage);

} // namespace Agent

#endif
