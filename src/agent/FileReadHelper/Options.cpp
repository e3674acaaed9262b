#include "FileReadHelper/Options.h"

#include <cstdio>
#include <cstdlib>

#include "Shared/HelperCommandLine.h"

namespace FileReadHelper {

namespace {

const char USAGE_TEXT[] =
	"Usage: CorvaneAgent file-read-helper [OPTIONS...] <PATH>\n"
	"Reads the given file with O_NONBLOCK.\n"
	"\n"
	"Options:\n"
	"  --limit <SIZE>  Limit the number of bytes read (default: unlimited).\n"
	"  --help          Show this help message.\n";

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
	Agent::HelperCommandLine commandLine = Agent::parseHelperCommandLine(argc, argv,
		"file-read-helper", "--limit", printUsage);
	if (argc != commandLine.firstArgIndex + 1) {
		fprintf(stderr, MSG_NO_PATH, argv[0]);
		exit(1);
	}

	Options options;
	if (commandLine.hasValue) {
		// atoi's reading (text that is no number is 0); a negative number
		// wraps around to no limit.
		options.limit = (boost::uint64_t) (boost::int64_t) atoi(commandLine.value.c_str());
	}
	options.pathArgIndex = commandLine.firstArgIndex;
	return options;
}

} // namespace FileReadHelper
