// The temp-dir-toucher's command line: `temp-dir-toucher <DIRECTORY>
// [OPTIONS...]`, read once at start-up on the main thread.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_OPTIONS_H_
#define _CORVANE_TEMP_DIR_TOUCHER_OPTIONS_H_

#include <string>
#include <sys/types.h>

namespace TempDirToucher {

struct Options {
	// Absolute, so that it names the same directory after daemonizing
	// changes the working directory to "/".
	std::string dir;
	// Remove the directory on exit.
	bool cleanup;
	bool daemonize;
	// Seconds between touch runs.
	int interval;
	// With cleanup: wait until this process is gone first (0: none).
	pid_t webServerPid;
	// Empty: none. The pid file path is absolute, like `dir`.
	std::string pidFile;
	std::string logFile;
	bool verbose;
	// The user whose id becomes the real user id while the agent sleeps
	// (0: none).
	uid_t sleepingUid;

	Options()
		: cleanup(false),
		  daemonize(false),
		  interval(1800),
		  webServerPid(0),
		  verbose(false),
		  sleepingUid(0)
		{ }
};

// Reads the arguments from argv[2] on (argv[2] is the directory). Prints the
// usage (no directory) or an error and exits with status 1 on bad input; an
// unknown "--user" is reported and ignored.
Options parseOptions(int argc, char *argv[]);

} // namespace TempDirToucher

#endif
