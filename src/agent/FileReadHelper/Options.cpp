#include "FileReadHelper/Options.h"

#include <cstdio>
#include <cstdlib>

#include <Utils/VariantMap.h>

namespace FileReadHelper {

namespace {

const char USAGE_TEXT[] =
	"Usage: CorvaneAgent file-read-helper [OPTIONS...] <PATH>\n"
	"Reads the given file with O_NONBLOCK.\n"
	"\n"
	"Options:\n"
	"  --limit <SIZE>  Limit the number of bytes read (default: unlimited).\n"
	"  --help          Show this help message.\n";

// %s: the argument, the executable as invoked.
const char MSG_UNRECOGNIZED_ARGUMENT[] =
	"ERROR: unrecognized argument %s. Please type '%s file-read-helper --help' for usage.\n";
// %s: the executable as invoked.
const char MSG_NO_PATH[] =
	"ERROR: no file path given. Please type '%s file-read-helper --help' for usage.\n";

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
		if (p.isValueFlag(argc, i, argv[i], '\0', "--limit")) {
			// atoi's text-is-0 reading; a negative number wraps to "no limit".
			options.limit = (boost::uint64_t) (boost::int64_t) atoi(argv[i + 1]);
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
	if (argc != i + 1) {
		fprintf(stderr, MSG_NO_PATH, argv[0]);
		exit(1);
	}
	options.pathArgIndex = i;
	return options;
}

} // namespace FileReadHelper
