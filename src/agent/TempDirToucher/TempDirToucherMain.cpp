// The temp-dir-toucher agent: touches everything in a directory every
// interval, so that cleaners of temporary directories leave it alone, until
// a termination signal arrives or the directory disappears; then optionally
// removes the directory.
#include "AgentMains.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDirToucher/DirectoryCommands.h"
#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Options.h"
#include "TempDirToucher/PidFile.h"
#include "TempDirToucher/Report.h"
#include "TempDirToucher/SleepingUid.h"
#include "TempDirToucher/Termination.h"

namespace TempDirToucher {

namespace {

// For the owner alone, as every agent's log; an existing file keeps its mode.
const mode_t LOG_FILE_MODE = 0600;

void
redirectOutputToLogFile(const std::string &path) {
	int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, LOG_FILE_MODE);
	if (fd == -1) {
		int e = errno;
		fail(MSG_CANNOT_OPEN_LOG_FILE, path.c_str(), strerror(e), e);
	}
	for (int target = 1; target <= 2; target++) {
		if (dup2(fd, target) == -1) {
			int e = errno;
			printError(MSG_CANNOT_DUP2, fd, target, strerror(e), e);
		}
	}
	close(fd);
}

// The parent exits with status 0; the child goes on as the background
// process, in a session of its own, in "/", reading from /dev/null.
void
daemonize() {
	pid_t pid = fork();
	if (pid == -1) {
		int e = errno;
		fail(MSG_DAEMON_CANNOT_FORK, strerror(e), e);
	} else if (pid != 0) {
		_exit(0);
	}

	setsid();
	if (chdir("/") == -1) {
		int e = errno;
		fail(MSG_DAEMON_CANNOT_CHDIR, strerror(e), e);
	}
	int fd = open("/dev/null", O_RDONLY);
	if (fd != -1) {
		dup2(fd, 0);
		close(fd);
	}
}

void
startUp(const Options &options, const SleepingUid &sleepingUid) {
	sleepingUid.enterSleepingState();
	if (!options.logFile.empty()) {
		redirectOutputToLogFile(options.logFile);
	}
	createTerminationPipe();
	setvbuf(stdout, nullptr, _IONBF, 0);
	setvbuf(stderr, nullptr, _IONBF, 0);
	installTerminationHandlers();
	if (options.daemonize) {
		daemonize();
	}
	if (!options.pidFile.empty()) {
		sleepingUid.enterWorkingState();
		writePidFile(options.pidFile);
		sleepingUid.enterSleepingState();
	}
	printVerbose(options.verbose, VERBOSE_STARTED);
}

// A symbolic link is not the directory: once the directory is gone, whoever
// may write its parent could put a link to any other directory in its place.
bool
isDirectory(const std::string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0 && S_ISDIR(buf.st_mode);
}

// Returns when a termination signal arrived or the directory is gone.
void
touchUntilTerminated(const Options &options, const SleepingUid &sleepingUid) {
	while (true) {
		sleepingUid.enterWorkingState();
		if (!isDirectory(options.dir)) {
			printVerbose(options.verbose, VERBOSE_DIRECTORY_GONE);
			return;
		}
		printVerbose(options.verbose, VERBOSE_TOUCHING);
		touchDirectory(options.dir);
		sleepingUid.enterSleepingState();
		if (sleepUnlessTerminated(options.interval)) {
			return;
		}
	}
}

// Only a process that no longer exists ends the wait: EPERM means one that
// we may not signal, which still uses the directory.
void
waitForWebServerExit(pid_t pid) {
	while (kill(pid, 0) == 0 || errno == EPERM) {
		sleep(1);
	}
}

int
finish(const Options &options, const SleepingUid &sleepingUid) {
	sleepingUid.enterWorkingState();
	if (!options.pidFile.empty()) {
		deletePidFile(options.pidFile);
	}
	if (!options.cleanup) {
		return 0;
	}
	if (options.webServerPid > 0) {
		waitForWebServerExit(options.webServerPid);
	}
	printVerbose(options.verbose, VERBOSE_CLEANING_UP);
	removeDirectory(options.dir);
	return 0;
}

} // anonymous namespace

} // namespace TempDirToucher

int
tempDirToucherMain(int argc, char *argv[]) {
	using namespace TempDirToucher;
	try {
		Options options = parseOptions(argc, argv);
		SleepingUid sleepingUid(options.sleepingUid);
		startUp(options, sleepingUid);
		touchUntilTerminated(options, sleepingUid);
		return finish(options, sleepingUid);
	} catch (const std::exception &e) {
		fail(MSG_UNEXPECTED_ERROR, e.what());
	}
}
