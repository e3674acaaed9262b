/*
 * Reads the leading options of a helper sub-command and reports where its own arguments begin.
 */
#include "Shared/HelperCommandLine.h"

#include <cstdio>
#include <cstdlib>

#include <Utils/VariantMap.h>

namespace Agent {

namespace {

// %s: the argument, the executable as invoked, the sub-command.
const char MSG_UNRECOGNIZED_ARGUMENT[] =
	"ERROR: unrecognized argument %s. Please type '%s %s --help' for usage.\n";

} // anonymous namespace

// For `agent exec-helper --flag x ls -l`, with "--flag" as `valueFlag`, the index moves from 2 to
// 4 and stops at "ls", so "-l" is left for the caller.
HelperCommandLine
parseHelperCommandLine(int argc, char *argv[], const char *subcommand,
	const char *valueFlag, UsagePrinter printUsage)
{
	if (argc < 3) {
		printUsage();
		exit(1);
	}

	OptionParser p(printUsage);
	HelperCommandLine result;
	result.hasValue = false;
	int i = 2;
	while (i < argc) {
		if (p.isValueFlag(argc, i, argv[i], '\0', valueFlag)) {
			// The next element exists, because a flag without its value has already ended the
			// process.
			result.value = argv[i + 1];
			result.hasValue = true;
			i += 2;
		} else if (p.isFlag(argv[i], 'h', "--help")) {
			printUsage();
			exit(0);
		} else if (argv[i][0] == '-') {
			fprintf(stderr, MSG_UNRECOGNIZED_ARGUMENT, argv[i], argv[0], subcommand);
			exit(1);
		} else {
			break;
		}
	}
	result.firstArgIndex = i;
	return result;
}

} // namespace Agent
