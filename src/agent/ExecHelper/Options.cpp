/*
 * Turns the shared helper parser's result into exec-helper's options and adds the one rule of its
 * own, that a program must follow them.
 */
#include "ExecHelper/Options.h"

#include <cstdio>
#include <cstdlib>

#include "Shared/HelperCommandLine.h"

namespace ExecHelper {

namespace {

const char USAGE_TEXT[] =
	"Usage: CorvaneAgent exec-helper [OPTIONS...] <PROGRAM> [ARGS...]\n"
	"Executes the given program under a specific environment.\n"
	"\n"
	"Options:\n"
	"  --user <USER>   Execute as the given user. The GID will be set to the\n"
	"                  user's primary group. Supplementary groups will also\n"
	"                  be set.\n"
	"  --help          Show this help message.\n";

const char MSG_NO_PROGRAM[] = "Error parsing arguments.\n";

} // anonymous namespace

void
printUsage() {
	fputs(USAGE_TEXT, stdout);
}

Options
parseOptions(int argc, char *argv[]) {
	Agent::HelperCommandLine commandLine = Agent::parseHelperCommandLine(argc, argv,
		"exec-helper", "--user", printUsage);
	// An index equal to argc means the arguments ran out: `exec-helper --user bob` has argc 4 and
	// nothing at argv[4].
	if (commandLine.firstArgIndex == argc) {
		fputs(MSG_NO_PROGRAM, stderr);
		printUsage();
		exit(1);
	}

	Options options;
	// An empty value makes execHelperMain skip the user switch.
	options.user = commandLine.value;
	options.programArgIndex = commandLine.firstArgIndex;
	return options;
}

} // namespace ExecHelper
