// The body of a crash report, written by the abort handler's diagnostics
// process (a copy of the crashed process with its signal handlers reset).
// Every step that may hang or crash runs in a further child process under a
// time limit, so that one failing step cannot stop the report.
#include "Shared/Fundamentals/AbortHandlerState.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Constants.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/Spawn.h>
#include <ProcessManagement/Utils.h>
#include <Utils/AsyncSignalSafeUtils.h>

namespace Agent {
namespace Fundamentals {

namespace {

// Time limits of the steps. The backtrace, lsof and dumper limits are the
// report's own; the others only make sure the report always finishes.
const unsigned int BACKTRACE_TIME_LIMIT_MSEC = 4000;
const unsigned int LSOF_TIME_LIMIT_MSEC = 4000;
const unsigned int DUMPER_TIME_LIMIT_MSEC = 2000;
const unsigned int COMMAND_TIME_LIMIT_MSEC = 10000;
const unsigned int DEADSCAN_TIME_LIMIT_MSEC = 60000;

// Frames beyond this count are dropped by backtrace(). The array of pointers lives on the stack of
// the backtrace process and takes 4096 bytes with 8-byte pointers, so raising the limit costs
// stack, not heap.
const unsigned int MAX_BACKTRACE_FRAMES = 512;

// A step run by runInSubprocessWithTimeLimit() in its own child. It may return, which counts as
// success (exit status 0), or replace or end the process itself, as the lsof step does.
typedef void (*SubprocessFunc)(AbortHandlerWorkingState &state, void *userData);

AbortHandlerConfig &
config() {
	return *abortHandlerContext->config;
}

void
separator() {
	writeNoWarn(STDERR_FILENO, SEPARATOR, sizeof(SEPARATOR) - 1);
}

// Meant for child processes, since it replaces the caller's own stdout and stderr. With -1, which
// openCrashLogFile() returns on failure, output keeps going to the inherited descriptors, so a
// missing crash-log directory moves a step's output rather than losing it.
void
redirectOutputTo(int fd) {
	if (fd != -1) {
		dup2(fd, STDOUT_FILENO);
		dup2(fd, STDERR_FILENO);
	}
}

// Uses the monotonic clock so that a change of the system time cannot stretch or shorten a time
// limit. The seconds are widened before the multiplication; 12 s and 345678901 ns give 12345.
boost::uint64_t
monotonicMsec() {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (boost::uint64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void
closeIfOpen(int fd) {
	if (fd != -1) {
		close(fd);
	}
}

// Runs a program in a child (descriptors above 2 closed, output optionally
// redirected) and waits for it under the time limit. Returns whether it
// could be forked and exited with status 0; *forked tells which failed.
bool
runProgram(char *const argv[], int outputFd, bool *forked) {
	pid_t pid = asyncFork();
	if (pid == 0) {
		// Redirection has to come first: outputFd is normally above 2 and is closed by the next
		// call, after which only its duplicates on 1 and 2 remain.
		redirectOutputTo(outputFd);
		closeAllFileDescriptors(2, true);
		execvp(argv[0], argv);
		// Reached only when execvp() fails. _exit() skips the exit handlers and stdio flushing
		// inherited from the crashed process, and status 1 makes the parent report the program as
		// not run.
		_exit(1);
	} else if (pid == -1) {
		*forked = false;
		return false;
	}
	*forked = true;
	int status = waitChildWithTimeLimit(pid, COMMAND_TIME_LIMIT_MSEC);
	// A child that ran out of time was ended by SIGKILL, so WIFEXITED is false and it counts as a
	// failure like a non-zero exit.
	return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void
runReportedProgram(char *const argv[], const char *forkError, const char *runError) {
	bool forked;
	if (!runProgram(argv, -1, &forked)) {
		writeNoWarn(STDERR_FILENO, forked ? runError : forkError);
	}
}

void
dumpDateAndUname(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix().text("Date and uname:\n").write();
	char date[] = "date";
	char *dateArgv[] = { date, nullptr };
	runReportedProgram(dateArgv, "ERROR: Could not fork a process to dump the time!\n",
		"ERROR: Could not run 'date'!\n");
	char uname[] = "uname";
	char unameFlags[] = "-mprsv";
	char *unameArgv[] = { uname, unameFlags, nullptr };
	runReportedProgram(unameArgv, "ERROR: Could not fork a process to dump the uname!\n",
		"ERROR: Could not run 'uname -mprsv'!\n");
}

void
dumpLastAssertionFailure(AbortHandlerWorkingState &state) {
	const LoggingKit::AssertionFailureInfo &failure = LoggingKit::lastAssertionFailure;
	// A null filename means that no assertion failure was recorded, so the report leaves the
	// section out.
	if (failure.filename == nullptr) {
		return;
	}
	CrashMessage message(state);
	message.prefix().text("Last assertion failure: (").text(failure.expression).text("), ");
	if (failure.function != nullptr) {
		message.text("function ").text(failure.function).text(", ");
	}
	message.text("file ").text(failure.filename).text(", line ")
		.number(failure.line).text(".\n").write();
}

// Describes a wait outcome inside a message that the caller has begun. status is looked at only
// when waitResult is not -1, and waitErrno must have been saved right after the wait. A child that
// called _exit(1) gives "exit status 1"; one killed by SIGKILL gives "exited with signal 9".
void
appendWaitResult(CrashMessage &message, pid_t waitResult, int status, int waitErrno) {
	if (waitResult == -1) {
		message.text("waitpid() failed, errno=").number(waitErrno);
	} else if (WIFSIGNALED(status)) {
		message.text("exited with signal ").number(WTERMSIG(status));
	} else {
		message.text("exit status ").number(WEXITSTATUS(status));
	}
}

// ---- Backtrace ----

void
execBacktraceSanitizer(AbortHandlerWorkingState &state, int input) {
	AbortHandlerContext *ctx = abortHandlerContext;
	// The sanitizer reads the backtrace from its standard input. The duplicate must exist before
	// the next call closes the pipe's original descriptor.
	dup2(input, STDIN_FILENO);
	closeAllFileDescriptors(2, true);

	CrashMessage command(state);
	// "exec" makes the shell replace itself, so the pid that dumpBacktrace() waits for is the
	// sanitizer's own. With program information and pid 4321 the command ends in the escaped
	// program path followed by 4321.
	command.text("exec ").text(ctx->backtraceSanitizerCommand);
	if (ctx->appendProgramInfoToSanitizer) {
		command.text(" ").text(ctx->escapedProgramPath).text(" ").number(state.pid);
	}
	char sh[] = "/bin/sh";
	char dashC[] = "-c";
	char *shArgv[] = { sh, dashC, command.c_str(), nullptr };
	execv(sh, shArgv);

	// Reached only when /bin/sh itself cannot be executed. A sanitizer that the shell cannot find
	// makes the shell exit with a non-zero status instead, which dumpBacktrace() handles. The
	// message reuses the buffer that held the command, which is no longer needed here.
	CrashMessage(state).text("ERROR: cannot execute '").text(ctx->backtraceSanitizerCommand)
		.text("' for sanitizing the backtrace, trying 'cat'...\n").write();
	char cat[] = "cat";
	char *catArgv[] = { cat, nullptr };
	// cat passes the frames through unchanged. It is looked up in PATH first and then at two fixed
	// places, in case PATH is unset or unusable.
	execvp("cat", catArgv);
	execv("/bin/cat", catArgv);
	execv("/usr/bin/cat", catArgv);
	printExecError((const char **) catArgv, errno);
	_exit(1);
}

void
dumpBacktrace(AbortHandlerWorkingState &state, void *) {
	AbortHandlerContext *ctx = abortHandlerContext;
	void *frames[MAX_BACKTRACE_FRAMES];
	// The stack can be walked here, two forks away from the crash, because each fork copies the
	// stack of the thread that called it.
	int count = backtrace(frames, MAX_BACKTRACE_FRAMES);

	CrashMessage(state).text(SEPARATOR).text("[ pid=").number(state.pid)
		.text(" ] Backtrace with ").number(count).text(" frames:\n").write();

	int p[2];
	if (pipe(p) == -1) {
		int e = errno;
		CrashMessage(state).text("Could not dump diagnostics through backtrace sanitizer: "
			"pipe() failed with errno=").number(e).text("\n")
			.text("Falling back to writing to stderr directly...\n").write();
		backtrace_symbols_fd(frames, count, STDERR_FILENO);
		return;
	}

	pid_t pid = asyncFork();
	if (pid == 0) {
		close(p[1]);
		execBacktraceSanitizer(state, p[0]);
	} else if (pid == -1) {
		int e = errno;
		close(p[0]);
		close(p[1]);
		CrashMessage(state).text("Could not dump diagnostics through backtrace sanitizer: "
			"fork() failed: ").errorText(e).text(" (errno=").number(e).text(")\n")
			.text("Falling back to writing to stderr directly...\n").write();
		backtrace_symbols_fd(frames, count, STDERR_FILENO);
		return;
	}

	close(p[0]);
	backtrace_symbols_fd(frames, count, p[1]);
	// Closing the last write end gives the sanitizer its end of file. Without it the sanitizer
	// would keep reading while this process waits for it below, until the time limit ends the
	// step.
	close(p[1]);

	// This wait has no limit of its own; it relies on the whole function running in a child that
	// is killed after BACKTRACE_TIME_LIMIT_MSEC.
	int status = 0;
	pid_t ret;
	do {
		ret = waitpid(pid, &status, 0);
	} while (ret == -1 && errno == EINTR);
	// Saved at once because writing the message below may change errno.
	int waitErrno = errno;
	if (ret == -1 || status != 0) {
		CrashMessage message(state);
		message.text("ERROR: cannot execute '").text(ctx->backtraceSanitizerCommand)
			.text("' for sanitizing the backtrace (");
		appendWaitResult(message, ret, status, waitErrno);
		message.text("), writing to stderr directly...\n").write();
		// The frames are still in memory, so they can be written again without the sanitizer.
		// Anything it printed before failing stays in the output above them.
		backtrace_symbols_fd(frames, count, STDERR_FILENO);
	}
}

// ---- Resource limits and descriptors ----

void
dumpUlimits(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix().text("Dumping ulimits...\n").write();
	int fd = openCrashLogFile(state, "ulimits.log");

	// Resource limits are inherited across fork and exec, so the values that the child prints are
	// those of this process.
	pid_t pid = asyncFork();
	if (pid == 0) {
		redirectOutputTo(fd);
		closeAllFileDescriptors(2, true);
		char ulimit[] = "ulimit";
		char dashA[] = "-a";
		char *argv[] = { ulimit, dashA, nullptr };
		// ulimit is usually a shell builtin with no executable of that name. execvp() then returns
		// and the shell below runs the builtin.
		execvp(ulimit, argv);
		char sh[] = "/bin/sh";
		char dashC[] = "-c";
		char command[] = "ulimit -a";
		char *shArgv[] = { sh, dashC, command, nullptr };
		execv(sh, shArgv);
		_exit(1);
	} else if (pid == -1) {
		writeNoWarn(STDERR_FILENO, "ERROR: Could not fork a process to dump the ulimit!\n");
	} else {
		int status = waitChildWithTimeLimit(pid, COMMAND_TIME_LIMIT_MSEC);
		if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			writeNoWarn(STDERR_FILENO, "ERROR: Could not run 'ulimit -a'!\n");
		}
	}
	closeIfOpen(fd);
}

void
dumpFileDescriptorInfoWithLsof(AbortHandlerWorkingState &state, void *) {
	int fd = openCrashLogFile(state, "fds.log");
	redirectOutputTo(fd);
	// This also closes the write end of the pipe that runInSubprocessWithTimeLimit() polls, so the
	// poll there wakes up before lsof has finished. lsof examines state.pid, not this process, so
	// the closing does not alter its listing.
	closeAllFileDescriptors(2, true);

	char pidText[32];
	char *end = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pidText,
		pidText + sizeof(pidText) - 1, state.pid);
	*end = '\0';
	char lsof[] = "lsof";
	char dashP[] = "-p";
	// Turns off the lookup of host and port names, which could use up the time limit on a slow
	// name server.
	char flags[] = "-nP";
	char *argv[] = { lsof, dashP, pidText, flags, nullptr };
	execvp(lsof, argv);
	printExecError((const char **) argv, errno);
	_exit(1);
}

void
dumpFileDescriptorInfoWithLs(AbortHandlerWorkingState &state, char *path) {
	// Opens the same file name as the lsof step. The file is truncated, so partial output from a
	// failed lsof is replaced.
	int fd = openCrashLogFile(state, "fds.log");
	pid_t pid = asyncFork();
	if (pid == 0) {
		redirectOutputTo(fd);
		CrashMessage(state).text("Running: ls -lv ").text(path).text("\n")
			.text("--------------------------\n").write(STDOUT_FILENO);
		closeAllFileDescriptors(2, true);
		char ls[] = "ls";
		char flags[] = "-lv";
		char *argv[] = { ls, flags, path, nullptr };
		execvp(ls, argv);
		_exit(1);
	} else if (pid == -1) {
		writeNoWarn(STDERR_FILENO,
			"ERROR: Could not fork a process to dump file descriptor information!\n");
	} else {
		int status = waitChildWithTimeLimit(pid, COMMAND_TIME_LIMIT_MSEC);
		if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			writeNoWarn(STDERR_FILENO,
				"ERROR: Could not run 'ls' to dump file descriptor information!\n");
		}
	}
	closeIfOpen(fd);
}

bool
isDirectory(const char *path) {
	struct stat buf;
	return stat(path, &buf) == 0 && S_ISDIR(buf.st_mode);
}

// Declared ahead because dumpFileDescriptorInfo() needs it before its definition further down.
int runInSubprocessWithTimeLimit(AbortHandlerWorkingState &state, SubprocessFunc func,
	void *userData, unsigned int timeLimitMsec);

void
dumpFileDescriptorInfo(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix().text("Open files and file descriptors:\n").write();
	int status = runInSubprocessWithTimeLimit(state, dumpFileDescriptorInfoWithLsof,
		nullptr, LSOF_TIME_LIMIT_MSEC);
	// Zero means that lsof ran and exited with status 0. A failed pipe or fork (-1), a failed
	// exec, an error status and a timeout (the status of a killed child) all lead to the fallback.
	if (status == 0) {
		return;
	}

	writeNoWarn(STDERR_FILENO, "Falling back to another mechanism for dumping file descriptors.\n");
	char path[64];
	// The last byte is kept back for the terminating NUL. For pid 4321 the result is
	// "/proc/4321/fd".
	char *end = path + sizeof(path) - 1;
	char *pos = AsyncSignalSafeUtils::appendData(path, end, "/proc/");
	pos = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pos, end, state.pid);
	pos = AsyncSignalSafeUtils::appendData(pos, end, "/fd");
	*pos = '\0';
	if (isDirectory(path)) {
		dumpFileDescriptorInfoWithLs(state, path);
	} else if (isDirectory("/dev/fd")) {
		char devFd[] = "/dev/fd";
		dumpFileDescriptorInfoWithLs(state, devFd);
	} else {
		writeNoWarn(STDERR_FILENO,
			"ERROR: No other file descriptor dumping mechanism on current platform detected.\n");
	}
}

// ---- Custom dumpers and deadscan ----

void
runCustomDiagnosticsDumper(AbortHandlerWorkingState &state, void *userData) {
	// userData carries the slot index itself, not an address: dumpDiagnostics() passes 2 as (void
	// *) 2 and it is turned back into 2 here.
	unsigned int slot = (unsigned int) (uintptr_t) userData;
	const AbortHandlerConfig::DiagnosticsDumper &dumper = config().diagnosticsDumpers[slot];
	int fd = openCrashLogFile(state, dumper.logFileName);
	if (fd != -1) {
		redirectOutputTo(fd);
		close(fd);
	}
	// Runs in a forked child, where only the forking thread exists. A lock that another thread
	// held at the crash stays locked here, so a dumper that needs it hangs until the time limit
	// kills the child; a dumper that crashes likewise ends only this child.
	dumper.func(dumper.userData);
}

void
dumpWithDeadscan(AbortHandlerWorkingState &state, bool toStderr) {
	AbortHandlerContext *ctx = abortHandlerContext;
	// With -1 the redirection and the final close do nothing, and deadscan writes to the inherited
	// stderr.
	int fd = toStderr ? -1 : openCrashLogFile(state, "backtrace.log");

	char pidText[32];
	char *end = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pidText,
		pidText + sizeof(pidText) - 1, state.pid);
	*end = '\0';

	pid_t pid = asyncFork();
	if (pid == 0) {
		redirectOutputTo(fd);
		closeAllFileDescriptors(2, true);
		char dump[] = "--dump";
		char deadscan[] = "deadscan";
		char *argv[] = { config().ruby, ctx->deadscanScriptPath, ctx->rubyLibDir,
			ctx->installSpec, dump, pidText, nullptr };
		execvp(config().ruby, argv);
		// Names the tool rather than the interpreter's argument list in the error message.
		char *reportArgv[] = { deadscan, nullptr };
		printExecError((const char **) reportArgv, errno);
		_exit(1);
	} else if (pid == -1) {
		int e = errno;
		CrashMessage(state).text("Could not execute deadscan: fork() failed: ").errorText(e)
			.text(" (errno=").number(e).text(")\n").write();
	} else {
		int status = waitChildWithTimeLimit(pid, DEADSCAN_TIME_LIMIT_MSEC);
		int waitErrno = errno;
		// Covers both a failed wait (-1) and an unsuccessful child. A run stopped at the time
		// limit is reported as "exited with signal 9".
		if (status != 0) {
			CrashMessage message(state);
			message.text("ERROR running 'deadscan' (");
			if (status == -1) {
				message.text("waitpid() failed, errno=").number(waitErrno);
			} else {
				appendWaitResult(message, pid, status, waitErrno);
			}
			message.text(")\n").write();
		}
	}
	closeIfOpen(fd);
}

int
runInSubprocessWithTimeLimit(AbortHandlerWorkingState &state, SubprocessFunc func,
	void *userData, unsigned int timeLimitMsec)
{
	// No data passes through this pipe. The child holds the write end, and the hang-up when it
	// exits or closes its descriptors wakes the poll below, which gives a timed wait without
	// SIGCHLD.
	int p[2];
	if (pipe(p) == -1) {
		int e = errno;
		CrashMessage(state).text("Could not create subprocess: pipe() failed: ").errorText(e)
			.text(" (errno=").number(e).text(")\n").write();
		return -1;
	}

	pid_t pid = asyncFork();
	if (pid == 0) {
		close(p[0]);
		func(state, userData);
		_exit(0);
	} else if (pid == -1) {
		int e = errno;
		close(p[0]);
		close(p[1]);
		CrashMessage(state).text("Could not create subprocess: fork() failed: ").errorText(e)
			.text(" (errno=").number(e).text(")\n").write();
		return -1;
	}

	// The parent's copy has to go, or the pipe would not hang up when the child exits and every
	// step would last its full time limit.
	close(p[1]);
	boost::uint64_t startMsec = monotonicMsec();
	struct pollfd fds;
	fds.fd = p[0];
	fds.events = POLLIN | POLLHUP | POLLERR;
	fds.revents = 0;
	int ret;
	do {
		ret = poll(&fds, 1, (int) timeLimitMsec);
	} while (ret == -1 && errno == EINTR);
	close(p[0]);
	// Zero is a timeout and -1 a failed poll; in both cases the child is killed and then reaped,
	// so the caller gets a non-zero status and no zombie is left.
	if (ret <= 0) {
		kill(pid, SIGKILL);
		writeNoWarn(STDERR_FILENO, TIMED_OUT_MESSAGE);
		int status;
		pid_t waited;
		do {
			waited = waitpid(pid, &status, 0);
		} while (waited == -1 && errno == EINTR);
		return waited == -1 ? -1 : status;
	}

	// The hang-up only says that the pipe's write end is closed. A child
	// that closes its descriptors and then execs (lsof) may still be running,
	// so the rest of the time limit applies to the wait as well (with a
	// little grace for a child that is just exiting).
	const boost::uint64_t MIN_WAIT_MSEC = 20;
	boost::uint64_t elapsedMsec = monotonicMsec() - startMsec;
	// Comparing before subtracting keeps the unsigned difference from wrapping. With a limit of
	// 4000, a hang-up after 150 ms leaves 3850 ms for the wait; after 3995 ms the remaining 5 ms
	// are raised to 20, and after 4010 ms the 0 becomes 20 too.
	boost::uint64_t remainingMsec = elapsedMsec < timeLimitMsec
		? timeLimitMsec - elapsedMsec : 0;
	return waitChildWithTimeLimit(pid,
		(unsigned int) std::max(remainingMsec, MIN_WAIT_MSEC));
}

} // namespace

void
dumpDiagnostics(AbortHandlerWorkingState &state) {
	AbortHandlerContext *ctx = abortHandlerContext;

	dumpDateAndUname(state);
	CrashMessage(state).prefix().text(CORVANE_PRODUCT_NAME " version: " CORVANE_VERSION "\n").write();
	dumpLastAssertionFailure(state);

	CrashMessage(state).prefix().text("libc backtrace available!\n").write();
	// The result is ignored on purpose: failures are reported where they occur, and the report
	// goes on with the next section.
	runInSubprocessWithTimeLimit(state, dumpBacktrace, nullptr, BACKTRACE_TIME_LIMIT_MSEC);
	separator();

	dumpUlimits(state);
	separator();

	for (unsigned int i = 0; i < AbortHandlerConfig::NUM_DIAGNOSTICS_DUMPERS; i++) {
		const AbortHandlerConfig::DiagnosticsDumper &dumper = config().diagnosticsDumpers[i];
		if (dumper.func == nullptr) {
			continue;
		}
		CrashMessage(state).prefix().text("Dumping ").text(dumper.name).text("...\n").write();
		runInSubprocessWithTimeLimit(state, runCustomDiagnosticsDumper,
			(void *) (uintptr_t) i, DUMPER_TIME_LIMIT_MSEC);
		separator();
	}

	dumpFileDescriptorInfo(state);
	separator();

	// Deadscan has the longest time limit and comes after the other dumps, so a slow run does not
	// hold them back.
	if (config().deadscanEnabled && ctx->deadscanScriptPath != nullptr) {
		CrashMessage(state).prefix()
			.text("Dumping a more detailed backtrace with deadscan...\n").write();
		dumpWithDeadscan(state, config().dumpDeadscanToStderr);
	} else {
		writeNoWarn(STDERR_FILENO, "\n");
	}

	// Comes last so that the directory's path stands at the end of the output. It is one message
	// and thus one write(); even a path of 255 characters leaves it well within the 1024-byte
	// buffer.
	if (state.crashLogDir[0] != '\0') {
		separator();
		CrashMessage(state)
			.prefix().text("**************** LOOK HERE FOR CRASH DETAILS *****************\n\n")
			.prefix().text("Crash log dumped to this directory:\n")
			.prefix().text(state.crashLogDir).text("\n\n")
			.prefix().text("**************** LOOK ABOVE FOR CRASH DETAILS ****************\n")
			.write();
	}
}

} // namespace Fundamentals
} // namespace Agent
