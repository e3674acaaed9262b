#include "ExecHelper/Options.h"

#include <cstdio>
#include <cstdlib>

#include <Utils/VariantMap.h>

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

// %s: the argument, the executable as invoked.
const char MSG_UNRECOGNIZED_ARGUMENT[] =
	"ERROR: unrecognized argument %s. Please type '%s exec-helper --help' for usage.\n";
const char MSG_NO_PROGRAM[] = "Error parsing arguments.\n";

} // anonymous namespace

void
printUsage() {
	fputs(USAGE_TEXT, stdout);
}

Options
parseOptions(int argc, char *argv[]) {
	if (argc < 3) {
		printUsage();
		exit(1);
	}

	OptionParser p(printUsage);
	Options options;
	int i = 2;
	while (i < argc) {
		if (p.isValueFlag(argc, i, argv[i], '\0', "--user")) {
			options.user = argv[i + 1];
			i += 2;
		} else if (p.isFlag(argv[i], 'h', "--help")) {
			printUsage();
			exit(0);
		} else if (argv[i][0] == '-') {
			fprintf(stderr, MSG_UNRECOGNIZED_ARGUMENT, argv[i], argv[0]);
			exit(1);
		} else {
			break;
		}
	}
	if (i == argc) {
		fputs(MSG_NO_PROGRAM, stderr);
		printUsage();
		exit(1);
	}
	options.programArgIndex = i;
	return options;
}

} // namespace ExecHelper
