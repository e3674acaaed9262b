// The watchdog's help text (usage, declared in Watchdog/WatchdogOptions.h).
// The numbers and directories it prints are the schema's own defaults.
#include "Watchdog/WatchdogOptions.h"

#include <cstdio>
#include <string>

#include <Constants.h>
#include <LoggingKit/Logging.h>
#include <Utils.h>
#include "Core/Controller/ControllerSchema.h"
#include "Shared/UsageFormatting.h"
#include "Watchdog/WatchdogSchema.h"

namespace Watchdog {

using namespace std;
using Agent::printUsageOption;

namespace {

// The text is fixed apart from the two product macros, which the compiler joins to the
// neighbouring literals. They must therefore be string literals themselves, not variables.
void
printIntroduction() {
	// The joined text is printf's format string, so a percent sign in a macro value would be read
	// as a conversion without an argument.
	printf("Usage: " CORVANE_AGENT_EXE " watchdog <OPTIONS...>\n");
	printf("Runs the " CORVANE_PRODUCT_NAME " watchdog.\n");
	printf("\n");
	printf("The watchdog runs and supervises the " CORVANE_PRODUCT_NAME " agent processes.\n");
	printf("At this moment, the only supervised agent is the core. (The former router\n");
	printf("agent, OrvoRouter, no longer exists.) Arguments marked with \"[A]\", such as\n");
	printf("--corvane-root and --log-level, are automatically passed to all supervised\n");
	printf("agents, unless you override them for one agent. You can pass arguments to\n");
	printf("one supervised agent by wrapping them between --BC/--EC (the core) or\n");
	printf("--BU/--EU (OrvoRouter).\n");
	printf("\n");
}

// The command lines are printed with their line continuations, so a reader can paste them into a
// shell as they stand.
void
printExamples() {
	printf("Example 1: pass some arguments to the core.\n");
	printf("\n");
	// The escape at the end prints one backslash and then the newline; a single backslash in the
	// source would swallow the line break.
	printf("  " CORVANE_AGENT_EXE " watchdog --corvane-root /usr/lib/corvane \\\n");
	printf("    --BC --listen tcp://127.0.0.1:4000 /webapps/foo --EC\n");
	printf("\n");
	printf("Example 2: pass some arguments to the core, and some to OrvoRouter. The\n");
	printf("watchdog and the core use log level 3, OrvoRouter uses log level 1.\n");
	printf("\n");
	// In this example --log-level 3 stands outside both wrappers, so it counts for the watchdog
	// and, as an [A] option, for the core. The level 1 between --BU and --EU overrides it for that
	// agent alone.
	printf("  " CORVANE_AGENT_EXE " watchdog --corvane-root /usr/lib/corvane \\\n");
	printf("    --BC --listen tcp://127.0.0.1:4000 /webapps/foo --EC \\\n");
	printf("    --BU --log-level 1 --EU \\\n");
	printf("    --log-level 3\n");
	printf("\n");
}

// Descriptions contain their own line breaks, so a changed text has to be broken again by hand.
void
printRequiredAndPassingOptions() {
	printf("Required options:\n");
	printUsageOption("--corvane-root PATH", "The root directory of the " CORVANE_PRODUCT_NAME
		"\ninstallation, or its locations.ini file [A]");
	printf("\n");
	printf("Argument passing options (optional):\n");
	printUsageOption("--BC, --begin-core-args", "Signals the beginning of arguments to pass"
		" to\nthe core");
	printUsageOption("--EC, --end-core-args", "Signals the end of arguments to pass to the"
		" core");
	printUsageOption("--BU, --begin-orvo-router-args", "Signals the beginning of arguments"
		" to pass to\nOrvoRouter");
	printUsageOption("--EU, --end-orvo-router-args", "Signals the end of arguments to pass"
		" to\nOrvoRouter");
	printf("\n");
}

// The defaults are looked up or formatted first and then spliced into the descriptions, so the
// help follows the constants when they change.
void
printOtherOptions() {
	// Looked up once and used for both directory options below, so the two printed defaults agree.
	string tempDir = getSystemTempDir();
	char maxAddresses[16], defaultLevel[16];
	// Sixteen bytes are enough for a 32-bit number: 4294967295 takes ten digits and the
	// terminator.
	snprintf(maxAddresses, sizeof(maxAddresses), "%u", MAX_EXTRA_ADDRESSES);
	// The cast gives the variadic call the int that the conversion expects, whatever type the
	// constant has.
	snprintf(defaultLevel, sizeof(defaultLevel), "%d", (int) LoggingKit::DEFAULT_LEVEL);

	printf("Other options (optional):\n");
	// The first literal is wrapped in a string because a literal and a char array cannot be added;
	// from there on each plus appends.
	printUsageOption("--api-listen ADDRESS", string("Listen on the given address for API"
		" commands.\nThe address must be formatted as tcp://IP:PORT\nfor TCP sockets, or"
		" unix:PATH for Unix domain\nsockets. You can specify this option multiple\n"
		"times (up to ") + maxAddresses + " times) to listen on multiple\naddresses");
	// The words "see below" refer to the account levels that usage() prints after this function
	// returns.
	printUsageOption("--authorize [LEVEL]:USERNAME:PASSWORDFILE",
		"Enables authentication on the API server,\nthrough the given API account. LEVEL"
		" indicates\nthe privilege level (see below). PASSWORDFILE\nmust point to a file"
		" containing the password");
	printUsageOption("--instance-registry-dir PATH", "Directory to register the instance"
		" in.\nDefault: " + tempDir);
	printUsageOption("--spawn-dir PATH", "Directory for spawn handshakes.\nDefault: "
		+ tempDir);
	printUsageOption("--no-user-switching", "Disables user switching support [A]");
	printUsageOption("--default-user NAME", string("Default user to start apps as, when"
		" user\nswitching is enabled. Default: ") + Core::DEFAULT_APP_USER);
	// This default is given in words because it depends on the user that is chosen at run time.
	printUsageOption("--default-group NAME", "Default group to start apps as, when user\n"
		"switching is disabled. Default: the default\nuser's primary group");
	// The exit statuses are plain text here, so a change to how the daemonized start reports its
	// result needs a change to this description too.
	printUsageOption("--daemonize", "Daemonize into the background. The starting\n"
		"process exits once the watchdog serves (status 0)\nor its start failed (status 1)");
	printUsageOption("--user NAME", "Lower privilege to the given user");
	printUsageOption("--pid-file PATH", "Store the watchdog's PID in the given file");
	printUsageOption("--no-delete-pid-file", "Do not delete the PID file on exit");
	printUsageOption("--log-file PATH", "Log to the given file");
	printUsageOption("--log-level LEVEL", string("Logging level. [A] Default: ")
		+ defaultLevel);
	printUsageOption("--disable-log-prefix", "Disable prefixing log statements with PID\n"
		"and time");
	printUsageOption("--report-file PATH", "Write the startup report to the given file");
	printUsageOption("--cleanup-pidfile PATH", "Upon shutdown, send SIGTERM to the process\n"
		"whose PID the given file holds");
	printUsageOption("--core-password-file PATH", "Read the password of the core's secure"
		" headers\nfrom the given file, with surrounding\nwhitespace stripped");
	printUsageOption("--ctl NAME=VALUE", "Set low-level config option directly");
	printUsageOption("-h, --help", "Show this help");
	printf("\n");
	// Explains the mark used in the descriptions above; an option that is passed on to the agents
	// needs the mark in its own text.
	printf("[A] = Automatically passed to supervised agents\n");
	printf("\n");
}

} // namespace


// Prints to standard output and returns, leaving the exit status to the caller. The account levels
// come last because the --authorize description points down to them.
void
usage() {
	printIntroduction();
	printExamples();
	printRequiredAndPassingOptions();
	printOtherOptions();
	Agent::printApiAccountLevels();
}

} // namespace Watchdog
