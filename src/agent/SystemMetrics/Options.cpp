/*
 * Turns the system-metrics command line into an Options value. parseOptions() starts from the
 * defaults of the constructor and hands each position to parseOption(), which changes the options
 * and returns the next index to read. Conflicts between options are checked after the loop, so
 * their order on the command line does not matter.
 */
#include "SystemMetrics/Options.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <StrIntTools/StrIntUtils.h>
#include <Utils/VariantMap.h>

namespace SystemMetricsAgent {

namespace {

const char USAGE_TEXT[] =
	"Usage: corvane-config system-metrics [OPTIONS]\n"
	"Displays various metrics about the system.\n"
	"\n"
	"Options:\n"
	"        --xml              Output in XML format\n"
	"        --no-general       Do not display general metrics\n"
	"        --no-cpu           Do not display CPU metrics\n"
	"        --no-memory        Do not display memory metrics\n"
	"        --force-colors     Display colors even if stdout is not a TTY\n"
	"    -w  --watch INTERVAL   Reprint metrics every INTERVAL seconds\n"
	"        --stdin            Reprint metrics every time a newline is received on\n"
	"                           stdin, until EOF. Mutually exclusive with --watch\n"
	"        --no-exit-on-unexpected-error   Normally, if an unexpected error is\n"
	"                           encountered while collecting system metrics, this\n"
	"                           program will exit with an error code. This option\n"
	"                           suppresses that\n"
	"    -h, --help             Show this help\n";

const char MSG_UNRECOGNIZED_ARGUMENT[] = "ERROR: unrecognized argument %s\n";
const char MSG_WATCH_AND_STDIN[] = "ERROR: --watch and --stdin are mutually exclusive.\n";

// Handles the option at argv[i]; returns the index of the next one.
int
parseOption(const OptionParser &p, int argc, char *argv[], int i, Options &options) {
	const char *arg = argv[i];
	// The '\0' stands where an option's short letter would go, for options that have just a long
	// form.
	if (p.isFlag(arg, '\0', "--xml")) {
		options.xml = true;
	} else if (p.isFlag(arg, '\0', "--no-general")) {
		// Both option sets are changed because --xml may come later, so the output format is not
		// yet known here. The CPU and memory switches do the same.
		options.xmlOptions.general = options.descOptions.general = false;
	} else if (p.isFlag(arg, '\0', "--no-cpu")) {
		options.xmlOptions.cpu = options.descOptions.cpu = false;
	} else if (p.isFlag(arg, '\0', "--no-memory")) {
		options.xmlOptions.memory = options.descOptions.memory = false;
	} else if (p.isFlag(arg, '\0', "--force-colors")) {
		options.descOptions.colors = true;
	} else if (p.isValueFlag(argc, i, arg, 'w', "--watch")) {
		options.watchInterval = atoi(argv[i + 1]);
		// Skips the option and its value: with --watch at index 2 and 5 at index 3, parsing
		// resumes at 4.
		return i + 2;
	} else if (p.isFlag(arg, '\0', "--stdin")) {
		options.readStdin = true;
	} else if (p.isFlag(arg, '\0', "--no-exit-on-unexpected-error")) {
		options.exitOnUnexpectedError = false;
	} else if (p.isFlag(arg, 'h', "--help")) {
		// Parsing goes on after --help, so an unrecognized argument behind it still ends the
		// program with status 1.
		options.help = true;
	} else {
		fprintf(stderr, MSG_UNRECOGNIZED_ARGUMENT, arg);
		printUsage();
		exit(1);
	}
	return i + 1;
}

} // anonymous namespace

Options::Options()
	: xml(false),
	  watchInterval(NO_WATCH),
	  readStdin(false),
	  exitOnUnexpectedError(true),
	  help(false)
{
	// This is just the default; --force-colors can turn colours on later, and no option turns them
	// off.
	descOptions.colors = isatty(STDOUT_FILENO);
}

void
printUsage() {
	fputs(USAGE_TEXT, stdout);
}

Options
parseOptions(int argc, char *argv[]) {
	OptionParser p(printUsage);
	Options options;
	// argv[0] and argv[1] are the program and the agent's name, so options begin at index 2.
	int i = 2;
	while (i < argc) {
		i = parseOption(p, argc, argv, i, options);
	}
	// A request for help wins over the conflict, so --help with both --watch and --stdin still
	// returns normally.
	if (!options.help && options.readStdin && options.watchInterval != NO_WATCH) {
		fputs(MSG_WATCH_AND_STDIN, stderr);
		exit(1);
	}
	return options;
}

} // namespace SystemMetricsAgent
