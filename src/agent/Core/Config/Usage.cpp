// The core's help text (coreUsage, declared in Core/Config/Options.h). The
// defaults it prints are the schema's own.
#include "Core/Config/Options.h"

#include <cstdio>
#include <string>

#include <Constants.h>
#include <LoggingKit/Logging.h>
#include <ServerKit/HttpServerConfig.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils.h>
#include "Core/Controller/ControllerSchema.h"
#include "Core/Config/Schema.h"
#include "Shared/UsageFormatting.h"

namespace Core {

using namespace std;

namespace {

// Keeps the layout of options in the shared usage formatter. Descriptions carry their own line
// breaks, so a changed text has to be wrapped again by hand.
void
printOption(const string &flags, const string &description) {
	Agent::printUsageOption(flags, description);
}

// The macros are joined into the format strings at compile time and printf() interprets the
// result, so a literal percent sign in these texts would have to be written twice.
void
printIntroduction() {
	printf("Usage: " CORVANE_AGENT_EXE " core <OPTIONS...> [APP DIRECTORY]\n");
	printf("Runs the " CORVANE_PRODUCT_NAME " core.\n");
	printf("\n");
	printf("The core starts in single-app mode, unless --multi-app is specified. When\n");
	printf("in single-app mode, it serves the app in the current working directory, or\n");
	printf("the app specified by APP DIRECTORY.\n");
	printf("\n");
}

void
printSocketAndDaemonOptions() {
	// The same constant limits the lists in validateAddresses(), so the printed maximum, now 4,
	// follows the one enforced.
	string maxAddresses = toString(MAX_SERVER_ADDRESSES);
	printf("Required options:\n");
	printOption("--corvane-root PATH", "The root directory of the " CORVANE_PRODUCT_NAME
		"\ninstallation, or its locations.ini file");
	printf("\n");
	printf("Socket options (optional):\n");
	// maxAddresses is a std::string, which makes the whole sum one; plain C strings on both sides
	// of a plus would not compile.
	printOption("-l, --listen ADDRESS", "Listen on the given address. The address must be\n"
		"formatted as tcp://IP:PORT for TCP sockets, or\n"
		"unix:PATH for Unix domain sockets. You can specify\n"
		"this option multiple times (up to " + maxAddresses + " times) to\n"
		"listen on multiple addresses. Default:\n" + DEFAULT_CONTROLLER_ADDRESS);
	// The shared limit is the maximum of 4. The controller's list may not be empty, whereas an
	// empty api_server_addresses passes validation.
	printOption("--api-listen ADDRESS", "Enable the API server and listen on the given\n"
		"address. Same syntax and limits as --listen");
	// The constant, 2048, is also what addOwnKeys() registers as the default of
	// controller_socket_backlog.
	printOption("--socket-backlog", "Override size of the socket backlog.\n"
		"Default: " + toString(DEFAULT_CONTROLLER_SOCKET_BACKLOG));
	printf("\n");
	printf("Daemon options (optional):\n");
	printOption("--pid-file PATH", "Store the core's PID in the given file. The file\n"
		"is deleted on exit");
	printf("\n");
}

void
printSecurityOptions() {
	// Shared by both proxy options below, so that their syntax text cannot drift apart. The first
	// part is wrapped in string() there because two character arrays cannot be added.
	const char proxyHelp[] = "Use an HTTP or SOCKS proxy, given in URL form:\n"
		"scheme://[user:password@]host:port";
	printf("Security options (optional):\n");
	printOption("--authorize [LEVEL]:USERNAME:PASSWORDFILE",
		"Enables authentication on the API server, through\n"
		"the given API account. LEVEL indicates the\n"
		"privilege level (see below). PASSWORDFILE must\n"
		"point to a file containing the password");
	printOption("--no-user-switching", "Disables user switching support");
	printOption("--default-user NAME", string("Default user to start apps as, when user\n"
		"switching is enabled. Default: ") + DEFAULT_APP_USER);
	printOption("--default-group NAME", "Default group to start apps as, when user\n"
		"switching is disabled. Default: the default\n"
		"user's primary group");
	printOption("--disable-security-update-check", "Disable the periodic check for security\n"
		"updates");
	printOption("--security-update-check-proxy PROXY", string("Use this proxy for the"
		" security update check.\n") + proxyHelp);
	printOption("--disable-anonymous-telemetry", "Disable sending anonymous telemetry");
	printOption("--anonymous-telemetry-proxy PROXY", string("Use this proxy for anonymous"
		" telemetry.\n") + proxyHelp);
	printf("\n");
}

// Blank lines split this section into groups without headings: application options, the mode,
// error pages, then interpreters and per-application settings.
void
printApplicationServingOptions() {
	printf("Application serving options (optional):\n");
	printOption("-e, --environment NAME", string("Default framework environment name to use.\n"
		"Default: ") + DEFAULT_APP_ENVIRONMENT);
	// This option and --app-start-command exclude each other: initializeSingleAppMode() refuses
	// both together. With neither, it tries to detect the type from the application directory.
	printOption("--app-type TYPE", "The type of application you want to serve\n"
		"(single-app mode only)");
	// The schema's normalizer makes this path absolute. When it is left out, findStartupFile()
	// takes the first default startup file of the application type, inside the application
	// directory.
	printOption("--startup-file PATH", "The path of the app's startup file, relative to\n"
		"the current working directory (single-app mode\n"
		"only)");
	printOption("--app-start-command COMMAND", "The command with which to start the app\n"
		"(single-app mode only)");
	printOption("--spawn-method NAME", string("Spawn method to use. Can either be 'smart' or\n"
		"'direct'. Default: ") + DEFAULT_SPAWN_METHOD);
	printOption("--load-shell-envvars", "Load shell startup files before loading the app");
	printOption("--preload-bundler", "Tell Ruby to load the bundler gem before loading\n"
		"the app");
	printf("\n");
	// Cannot be combined with the three options above marked for single-app mode:
	// validateMultiAppMode() reports an error for each one that is set.
	printOption("--multi-app", "Enable multi-app mode");
	printf("\n");
	printOption("--force-friendly-error-pages", "Force friendly error pages to be always on");
	printOption("--disable-friendly-error-pages", "Force friendly error pages to be always off");
	printf("\n");
	printOption("--ruby PATH", "Default Ruby interpreter to use");
	printOption("--nodejs PATH", "Default NodeJs interpreter to use");
	printOption("--python PATH", "Default Python interpreter to use");
	printOption("--meteor-app-settings PATH", "File with settings for a Meteor (non-bundled)\n"
		"app, passed to it with --settings");
	printOption("--app-file-descriptor-ulimit NUMBER", "Set custom file descriptor ulimit for\n"
		"the app");
	printf("\n");
}

void
printProcessManagementOptions() {
	printf("Process management options (optional):\n");
	// This default, the pool idle time and the three limits on failed starts further down come
	// from the constants in Schema.h that also set the schema's defaults, so changing a constant
	// there updates the help as well.
	printOption("--max-pool-size N", "Maximum number of application processes.\n"
		"Default: " + toString(DEFAULT_MAX_POOL_SIZE));
	printOption("--pool-idle-time SECS", "Maximum number of seconds an application process\n"
		"may be idle. Default: " + toString(DEFAULT_POOL_IDLE_TIME));
	printOption("--max-preloader-idle-time SECS", "Maximum time that preloader processes may\n"
		"be idle. A value of 0 means that preloader\n"
		"processes never timeout. Default: "
		+ toString(DEFAULT_MAX_PRELOADER_IDLE_TIME));
	printOption("--force-max-concurrent-requests-per-process NUMBER",
		"Force the core to believe that an application\n"
		"process can handle the given number of\n"
		"concurrent requests per process");
	printOption("--min-instances N", "Minimum number of application processes.\n"
		"Default: " + toString(DEFAULT_MIN_INSTANCES));
	// With the defaults of 1 and 60, the waits described here run 1, 2, 4, 8, 16 and 32 seconds
	// and then stay at 60.
	printOption("--spawn-failure-backoff-initial SECS", "After an app failed to start,"
		" its requests get\nthe same error for this long before a new\nattempt; the time"
		" doubles while attempts fail.\n0 disables. Default: "
		+ toString(DEFAULT_SPAWN_FAILURE_BACKOFF_INITIAL));
	// The schema refuses a maximum below the initial wait, so raising the initial one past 60
	// means raising this one too.
	printOption("--spawn-failure-backoff-max SECS", "The longest such wait. Default: "
		+ toString(DEFAULT_SPAWN_FAILURE_BACKOFF_MAX));
	printOption("--max-saved-error-pages N", "Keep at most this many error pages of failed\n"
		"starts in the temporary directory, removing\nthe oldest. 0 saves none. Default: "
		+ toString(DEFAULT_MAX_SAVED_ERROR_PAGES));
	printf("\n");
}

// Each ends with " 0 disables. Default: <its default>".
void
printClientTimeoutOptions() {
	struct TimeoutOption {
		const char *flags;
		const char *description;
		unsigned int defaultValue;
	};
	// Rows print in this order. Each description ends with a full stop and no line break, because
	// the loop continues on the same line: the text of --send-timeout ends "can be written for
	// this long. 0 disables." before its default.
	const TimeoutOption options[] = {
		{ "--client-header-timeout SECONDS", "Answer 408 and close when a request head takes\n"
			"longer than this from its first byte.", ServerKit::DEFAULT_CLIENT_HEADER_TIMEOUT },
		{ "--keepalive-timeout SECONDS", "Close a connection that sends no request for\n"
			"this long.", ServerKit::DEFAULT_KEEPALIVE_TIMEOUT },
		{ "--client-body-timeout SECONDS", "End a request as cut short when its body\n"
			"makes no progress for this long.", ServerKit::DEFAULT_CLIENT_BODY_TIMEOUT },
		{ "--send-timeout SECONDS", "Close a connection when nothing of its response\n"
			"can be written for this long.", ServerKit::DEFAULT_SEND_TIMEOUT },
	};
	for (const TimeoutOption &option: options) {
		printOption(option.flags, string(option.description) + " 0 disables.\nDefault: "
			+ toString(option.defaultValue));
	}
}

void
printRequestHandlingOptions() {
	printf("Request handling options (optional):\n");
	printOption("--max-requests", "Restart application processes that have handled\n"
		"the specified maximum number of requests");
	printOption("--max-request-queue-size NUMBER", "Specify request queue size.\n"
		"Default: " + toString(DEFAULT_MAX_REQUEST_QUEUE_SIZE));
	printOption("--sticky-sessions", "Enable sticky sessions");
	printOption("--sticky-sessions-cookie-name NAME", string("Cookie name to use for sticky"
		" sessions.\nDefault: ") + DEFAULT_STICKY_SESSIONS_COOKIE_NAME);
	printOption("--vary-turbocache-by-cookie NAME", "Vary the turbocache by the cookie of\n"
		"the given name");
	printOption("--disable-turbocaching", "Disable turbocaching");
	printOption("--old-routing", "Revert to old routing behavior");
	printOption("--no-abort-websockets-on-process-shutdown", "Do not abort WebSocket"
		" connections on\napplication process shutdown or restart");
	printf("\n");
	// The client timeouts belong under this section's heading, set off by blank lines;
	// printClientTimeoutOptions() prints no heading of its own.
	printClientTimeoutOptions();
	printf("\n");
}

void
printOtherOptions() {
	printf("Other options (optional):\n");
	printOption("--log-file PATH", "Log to the given file");
	printOption("--log-level LEVEL", "Logging level. Default: "
		+ toString((int) LoggingKit::DEFAULT_LEVEL));
	printOption("--fd-log-file PATH", "Log file descriptor activity to the given file");
	printOption("--stat-throttle-rate SECONDS", "Throttle filesystem restart.txt checks to\n"
		"at most once per given seconds. Default: " + toString(DEFAULT_STAT_THROTTLE_RATE));
	printOption("--no-show-version-in-header", "Do not show the version number in the\n"
		"HTTP Server and X-Powered-By headers");
	// Asked for at print time, so the path shown is the one for the system and process that print
	// the help. getDefaultSpawnDir() uses the same function.
	printOption("--data-buffer-dir PATH", string("Directory to store data buffers in.\n"
		"Default: ") + getSystemTempDir());
	printOption("--no-graceful-exit", "When exiting, exit immediately instead of waiting\n"
		"for all connections to terminate");
	printOption("--benchmark MODE", "Enable benchmark mode. Available modes:\n"
		"after_accept,before_checkout,after_checkout,\n"
		"response_begin");
	printOption("--disable-selfchecks", "Disable various self-checks. This improves\n"
		"performance, but may delay detecting bugs");
	// Calls the function behind the default of controller_threads, so the number shown is the one
	// the schema would use on the same machine; where the system reports 0 cores, both give 1.
	printOption("--threads NUMBER", "Number of threads to use for request handling.\n"
		"Default: number of CPU cores (" + toString(getDefaultThreadCount()) + ")");
	printOption("--cpu-affine", "Enable per-thread CPU affinity (Linux only)");
	printOption("--core-file-descriptor-ulimit NUMBER", "Set custom file descriptor ulimit"
		" for the core");
	printOption("--ctl NAME=VALUE", "Set low-level config option directly");
	printOption("-h, --help", "Show this help");
	printf("\n");
	// Prints the privilege levels that the text of --authorize points to with "see below", so this
	// call must stay after printSecurityOptions().
	Agent::printApiAccountLevels();
}

} // namespace


// Writes to standard output and returns; ending the process is left to the caller. The first six
// printers finish with a blank line, which separates each section from the next heading, and a
// section added between them should do the same.
void
coreUsage() {
	printIntroduction();
	printSocketAndDaemonOptions();
	printSecurityOptions();
	printApplicationServingOptions();
	printProcessManagementOptions();
	printRequestHandlingOptions();
	printOtherOptions();
}

} // namespace Core
