// Installation, reconfiguration and the signal handler itself. The
// diagnostics that the handler's child process writes are in
// CrashDiagnostics.cpp.
#include "Shared/Fundamentals/AbortHandler.h"
#include "Shared/Fundamentals/AbortHandlerState.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <LoggingKit/Logging.h>
#include <ProcessManagement/Spawn.h>
#include <ProcessManagement/Utils.h>
#include <RandomGenerator.h>
#include <ResourceLocator.h>
#include <Utils.h>
#include <Utils/AsyncSignalSafeUtils.h>

namespace Agent {
namespace Fundamentals {

using namespace std;

// Global because a signal handler receives no argument of ours. It is set from installation until
// shutdown, and the handler uses it without a null check.
AbortHandlerContext *abortHandlerContext = nullptr;

// Installation and shutdown both walk this list, so a signal added here is also restored to its
// default action. appendSignalName needs a matching case to print its name.
static const int HANDLED_SIGNALS[] = { SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL };

// ---- Small async-signal-safe helpers ----

void
writeNoWarn(int fd, const char *data, size_t size) {
	AsyncSignalSafeUtils::writeNoWarn(fd, data, size);
}

void
writeNoWarn(int fd, const char *str) {
	writeNoWarn(fd, str, AsyncSignalSafeUtils::strlen(str));
}

// Builds text in the state's single message buffer, without allocating. Messages on the same state
// overwrite each other, so write one out before constructing the next.
CrashMessage::CrashMessage(AbortHandlerWorkingState &_state)
	: state(_state),
	  pos(_state.messageBuffer),
	  end(_state.messageBuffer + sizeof(_state.messageBuffer))
{ }

CrashMessage &
CrashMessage::text(const char *str) {
	pos = AsyncSignalSafeUtils::appendData(pos, end, str);
	return *this;
}

CrashMessage &
CrashMessage::text(const char *str, size_t size) {
	pos = AsyncSignalSafeUtils::appendData(pos, end, str, size);
	return *this;
}

CrashMessage &
CrashMessage::number(boost::int64_t value) {
	pos = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pos, end, value);
	return *this;
}

CrashMessage &
CrashMessage::hex(boost::uint64_t value) {
	pos = AsyncSignalSafeUtils::appendInteger<boost::uint64_t, 16>(pos, end, value);
	return *this;
}

CrashMessage &
CrashMessage::prefix() {
	return text(state.messagePrefix).text(" ] ");
}

// Uses the signal-safe lookup because strerror() may lock or allocate, which a crashed process
// cannot risk.
CrashMessage &
CrashMessage::errorText(int errcode) {
	return text(AsyncSignalSafeUtils::limitedStrerror(errcode, "Unknown error"));
}

// When the buffer is full, the last character gives way to the terminator. The position stays on
// the terminator, so text appended later replaces it.
char *
CrashMessage::c_str() {
	if (pos == end) {
		pos--;
	}
	*pos = '\0';
	return state.messageBuffer;
}

// Writes by length, so no terminator is needed first. The position is not reset: a second call
// would write the same text again.
void
CrashMessage::write(int fd) {
	writeNoWarn(fd, state.messageBuffer, pos - state.messageBuffer);
}

// Returns the raw wait status, or -1 when waitpid() fails. The limit counts nominal sleeps of 10
// ms: with a limit of 25 the child is polled at 0, 10, 20 and 30, and killed at 30 if it still
// runs.
int
waitChildWithTimeLimit(pid_t pid, unsigned int timeLimitMsec) {
	const unsigned int POLL_INTERVAL_MSEC = 10;
	unsigned int waited = 0;
	int status;
	while (true) {
		pid_t ret = waitpid(pid, &status, WNOHANG);
		if (ret == pid) {
			return status;
		} else if (ret == -1 && errno != EINTR) {
			return -1;
		} else if (waited >= timeLimitMsec) {
			// After SIGKILL a blocking wait is enough to reap the child, so no zombie is left. The
			// status returned then normally shows death by a signal.
			kill(pid, SIGKILL);
			writeNoWarn(STDERR_FILENO, TIMED_OUT_MESSAGE);
			do {
				ret = waitpid(pid, &status, 0);
			} while (ret == -1 && errno == EINTR);
			return ret == pid ? status : -1;
		}
		struct timespec interval = { 0, (long) POLL_INTERVAL_MSEC * 1000000 };
		nanosleep(&interval, nullptr);
		waited += POLL_INTERVAL_MSEC;
	}
}

void
printCrashLogFileCreated(AbortHandlerWorkingState &state, const char *fileName) {
	CrashMessage(state).text("Dumping to ").text(state.crashLogDir).text("/")
		.text(fileName).text("\n").write();
}

void
printCrashLogFileCreationError(AbortHandlerWorkingState &state, const char *fileName,
	int errorCode)
{
	CrashMessage(state).text("Error creating ").text(state.crashLogDir).text("/")
		.text(fileName).text(": ").errorText(errorCode).text(" (errno=")
		.number(errorCode).text(")\n").write();
}

// Returns a descriptor that the caller must close, or -1. Without a crash log directory it fails
// silently, since the fallback to standard error has already been announced. O_NOFOLLOW makes the
// open fail if the name is a symbolic link.
int
openCrashLogFile(AbortHandlerWorkingState &state, const char *fileName) {
	if (state.crashLogDirFd == -1) {
		return -1;
	}
	int fd;
	do {
		fd = openat(state.crashLogDirFd, fileName,
			O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		printCrashLogFileCreationError(state, fileName, errno);
	} else {
		printCrashLogFileCreated(state, fileName);
	}
	return fd;
}

// ---- Signal names and reasons ----

static void
appendSignalName(CrashMessage &message, int signo) {
	// SIGSEGV, which is 11 on Linux, is printed as "SIGSEGV(11)"; a signal without a case here is
	// printed as its bare number.
	const char *name;
	switch (signo) {
	case SIGILL: name = "SIGILL"; break;
	case SIGABRT: name = "SIGABRT"; break;
	case SIGBUS: name = "SIGBUS"; break;
	case SIGFPE: name = "SIGFPE"; break;
	case SIGSEGV: name = "SIGSEGV"; break;
	default:
		message.number(signo);
		return;
	}
	message.text(name).text("(").number(signo).text(")");
}

static const char *
signalReasonText(int signo, int code) {
	// The SI_ codes mean the same for every signal and are tried first. The others are reused
	// between signals: on Linux, code 1 is SEGV_MAPERR for SIGSEGV but BUS_ADRALN for SIGBUS. A
	// null result makes the caller print "#" and the number.
	switch (code) {
	case SI_USER: return "SI_USER";
	case SI_KERNEL: return "SI_KERNEL";
	case SI_QUEUE: return "SI_QUEUE";
	case SI_TIMER: return "SI_TIMER";
	case SI_MESGQ: return "SI_MESGQ";
	case SI_ASYNCIO: return "SI_ASYNCIO";
	case SI_SIGIO: return "SI_SIGIO";
	case SI_TKILL: return "SI_TKILL";
	default: break;
	}
	if (signo == SIGBUS) {
		switch (code) {
		case BUS_ADRALN: return "BUS_ADRALN";
		case BUS_ADRERR: return "BUS_ADRERR";
		case BUS_OBJERR: return "BUS_OBJERR";
		default: break;
		}
	} else if (signo == SIGSEGV) {
		switch (code) {
		case SEGV_MAPERR: return "SEGV_MAPERR";
		case SEGV_ACCERR: return "SEGV_ACCERR";
		default: break;
		}
	}
	return nullptr;
}

static void
appendSignalReason(CrashMessage &message, int signo, const siginfo_t *info) {
	const char *reason = signalReasonText(signo, info->si_code);
	if (reason != nullptr) {
		message.text(reason);
	} else {
		message.text("#").number(info->si_code);
	}
	// On Linux, codes of zero or below mark signals generated from user space, such as SI_USER (0)
	// from kill(). Faults raised by the kernel have positive codes and carry no sender.
	if (info->si_code <= 0) {
		message.text(", signal sent by PID ").number(info->si_pid)
			.text(" with UID ").number((boost::uint32_t) info->si_uid);
	}
	message.text(", si_addr=0x").hex((boost::uint64_t) (uintptr_t) info->si_addr);
}

// ---- The crash path ----

static void
closeEmergencyPipes(AbortHandlerContext *ctx) {
	// Gives back up to four reserved descriptors, so that the directory open and the pipe that
	// follow can succeed in a process that has reached its descriptor limit. Setting each to -1
	// makes a second call harmless.
	int *fds[] = {
		&ctx->emergencyPipe1[0], &ctx->emergencyPipe1[1],
		&ctx->emergencyPipe2[0], &ctx->emergencyPipe2[1]
	};
	for (int *fd : fds) {
		if (*fd != -1) {
			close(*fd);
		}
		*fd = -1;
	}
}

static bool
createCrashLogDir(AbortHandlerWorkingState &state, time_t timestamp) {
	// One byte is held back for the terminator. The name becomes the fixed prefix, the timestamp,
	// a dot and six random characters.
	char *end = state.crashLogDir + sizeof(state.crashLogDir) - 1;
	char *base = AsyncSignalSafeUtils::appendData(state.crashLogDir, end,
		"/var/tmp/corvane-crash-log.");
	base = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(base, end, timestamp);
	base = AsyncSignalSafeUtils::appendData(base, end, ".");

	// The random characters were generated at installation, because generating them is not
	// possible safely inside a signal handler. Each attempt uses the next six and writes them at
	// the same base position, replacing the previous suffix.
	const char *randomChars = abortHandlerContext->randomChars;
	for (unsigned int i = 0; i < AbortHandlerContext::RANDOM_CHARS_SIZE / 6; i++) {
		char *pos = AsyncSignalSafeUtils::appendData(base, end, randomChars + 6 * i, 6);
		*pos = '\0';

		int ret;
		do {
			ret = mkdir(state.crashLogDir, 0700);
		} while (ret == -1 && errno == EINTR);

		if (ret == 0) {
			int fd;
			do {
				fd = open(state.crashLogDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			} while (fd == -1 && errno == EINTR);
			if (fd != -1) {
				state.crashLogDirFd = fd;
				return true;
			}
			int e = errno;
			CrashMessage(state).prefix().text("Error opening created directory ")
				.text(state.crashLogDir).text(" for storing crash log: ").errorText(e)
				.text(" (errno=").number(e).text(")\n").write();
			break;
		} else if (errno != EEXIST) {
			// A name that already exists is worth another attempt with a new suffix. Other errors
			// would most likely recur, so they end the search.
			int e = errno;
			CrashMessage(state).prefix().text("Error creating directory ")
				.text(state.crashLogDir).text(" for storing crash log: ").errorText(e)
				.text(" (errno=").number(e).text(")\n").write();
			break;
		}
	}

	// An empty directory name tells the rest of the handler that there is no crash log directory.
	state.crashLogDir[0] = '\0';
	return false;
}

static void
forkAndRedirectToTeeAndMainLogFile(const char *dir) {
	// From here on, what this process writes to standard output and error goes through a pipe to a
	// child running tee, which copies it to main.log and to the original output. If the pipe or
	// the fork fails, both streams stay as they were.
	char path[300];
	char *pos = AsyncSignalSafeUtils::appendData(path, path + sizeof(path) - 1, dir);
	pos = AsyncSignalSafeUtils::appendData(pos, path + sizeof(path) - 1, "/main.log");
	*pos = '\0';

	int p[2];
	if (pipe(p) == -1) {
		return;
	}

	pid_t pid = asyncFork();
	if (pid == 0) {
		dup2(p[0], STDIN_FILENO);
		close(p[0]);
		// The child must drop its own copy of the write end, or its reads would never reach end of
		// file.
		close(p[1]);
		closeAllFileDescriptors(2, true);

		char teeName[] = "tee";
		char catName[] = "cat";
		char *teeArgv[] = { teeName, path, nullptr };
		char *catArgv[] = { catName, nullptr };
		// execvp() returns only on failure, so each call is the fallback for the one before. With
		// cat the output still reaches the original stream, but main.log is not written.
		execvp("tee", teeArgv);
		execvp("/usr/bin/tee", teeArgv);
		execvp("cat", catArgv);
		execvp("/bin/cat", catArgv);
		execvp("/usr/bin/cat", catArgv);
		writeNoWarn(STDERR_FILENO,
			"ERROR: cannot execute 'tee' or 'cat'; crash log will be lost!\n");
		_exit(1);
	} else if (pid == -1) {
		close(p[0]);
		close(p[1]);
		writeNoWarn(STDERR_FILENO, "ERROR: cannot fork a process for executing 'tee'\n");
	} else {
		close(p[0]);
		dup2(p[1], STDOUT_FILENO);
		dup2(p[1], STDERR_FILENO);
		close(p[1]);
	}
}

static void
runBeep(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix()
		.text("CORVANE_BEEP_ON_ABORT on, executing beep...\n").write();
	pid_t child = asyncFork();
	if (child == 0) {
		closeAllFileDescriptors(2, true);
		char beepName[] = "beep";
		char *argv[] = { beepName, nullptr };
		execvp("beep", argv);
		printExecError((const char **) argv, errno);
		_exit(1);
	} else if (child == -1) {
		int e = errno;
		CrashMessage(state).prefix()
			.text("Could fork a child process for invoking a beep: fork() failed with errno=")
			.number(e).text("\n").write();
	}
}

static void
sleepMsec(unsigned int msec) {
	// The whole time goes into the microseconds field, which should stay below one million, so
	// pass less than 1000 ms; 100 ms becomes 100000.
	struct timeval timeout = { 0, (long) msec * 1000 };
	select(0, nullptr, nullptr, nullptr, &timeout);
}

static void
reportDiagnosticsForkFailure(AbortHandlerWorkingState &state, int e) {
	CrashMessage(state).prefix()
		.text("Could not fork a child process for dumping diagnostics: fork() failed with errno=")
		.number(e).text("\n").write();
}

static void
forkDiagnosticsProcess(AbortHandlerWorkingState &state) {
	// The crashed process forks a child and stops itself. The child forks the process that does
	// the diagnostics and exits at once. That grandchild dumps the state of the stopped process,
	// then continues or kills it.
	pid_t child = asyncFork();
	if (child == 0) {
		// Give the crashed process time to stop itself.
		sleepMsec(100);
		// The fork inherited the handler's signal mask, in which the crash signal is blocked.
		// Without the reset, the diagnostics and the programs they start would run with it
		// blocked.
		resetSignalHandlersAndMask();
		pid_t grandchild = asyncFork();
		if (grandchild == 0) {
			// Standard error may be the pipe to tee. If tee has gone, a write would otherwise kill
			// this process before it could resume the crashed one.
			signal(SIGPIPE, SIG_IGN);
			dumpDiagnostics(state);
			resumeOrForceTerminateOriginalProcess(state);
			_exit(0);
		} else if (grandchild == -1) {
			reportDiagnosticsForkFailure(state, errno);
			// There is no diagnostics process to do this, so the intermediate child must release
			// the stopped process itself.
			resumeOrForceTerminateOriginalProcess(state);
			_exit(1);
		} else {
			_exit(0);
		}
	} else if (child == -1) {
		reportDiagnosticsForkFailure(state, errno);
		resumeOrForceTerminateOriginalProcess(state);
	} else {
		// The diagnostics process continues us once it is done.
		raise(SIGSTOP);
		// Reached after SIGCONT; collects the intermediate child, retrying when a signal
		// interrupts the wait.
		int status;
		while (waitpid(child, &status, 0) == -1 && errno == EINTR) { }
	}
}

static void
handleReentry(int signo, siginfo_t *info, int count, time_t now) {
	// Starts from a fresh state on this call's own stack, since the first entry's state belongs to
	// another call and may be what caused the crash. The message uses nothing but its buffer.
	AbortHandlerWorkingState state;
	memset(&state, 0, sizeof(state));
	CrashMessage message(state);
	// Another thread may have entered first without having stored its pid
	// yet; it is the same process.
	pid_t origPid = abortHandlerContext->firstEntryPid.load();
	if (origPid == 0) {
		origPid = getpid();
	}
	message.text("[ origpid=").number(origPid)
		.text(", pid=").number(getpid()).text(", timestamp=").number(now);
	if (count == 2) {
		message.text(" ] Abort handler crashed! signo=");
	} else {
		message.text(" ] Abort handler crashed again! Force exiting this time. signo=");
	}
	appendSignalName(message, signo);
	message.text(", reason=");
	appendSignalReason(message, signo, info);
	message.text("\n").write();

	if (count == 2) {
		// This signal is blocked while its handler runs and SA_RESETHAND has restored the default
		// action, so the raise takes effect on return and ends the process. From the third entry
		// on, _exit() ends it immediately.
		raise(signo);
	} else {
		_exit(1);
	}
}

static void
abortHandler(int signo, siginfo_t *info, void *) {
	AbortHandlerWorkingState state;
	state.pid = getpid();
	state.signo = signo;
	state.info = info;
	time_t now = time(nullptr);

	// The atomic increment gives exactly one caller the count 1, even when two threads crash at
	// the same moment. The others go to the short re-entry path.
	int count = abortHandlerContext->entryCount.fetch_add(1) + 1;
	if (count > 1) {
		handleReentry(signo, info, count, now);
		return;
	}
	abortHandlerContext->firstEntryPid.store(state.pid);

	// Must come before the crash log directory is made, as that is the first step to need a free
	// descriptor.
	closeEmergencyPipes(abortHandlerContext);
	{
		// The prefix is left open, as in "[ pid=1234": the header line adds a timestamp to it,
		// while prefix() closes it with " ] ".
		char *end = state.messagePrefix + sizeof(state.messagePrefix) - 1;
		char *pos = AsyncSignalSafeUtils::appendData(state.messagePrefix, end, "[ pid=");
		pos = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pos, end, state.pid);
		*pos = '\0';
	}
	// The state is not zeroed, so both markers for "no directory" have to be set before anything
	// reads them. Zero would be a valid descriptor.
	state.crashLogDir[0] = '\0';
	state.crashLogDirFd = -1;

	// The redirection precedes the header so that the header and all later output also land in
	// main.log.
	if (createCrashLogDir(state, now)) {
		forkAndRedirectToTeeAndMainLogFile(state.crashLogDir);
	}

	AbortHandlerConfig *config = abortHandlerContext->config;
	// Built up completely and sent with one write, which keeps the line together. It has to be
	// written before the next CrashMessage reuses the buffer.
	CrashMessage header(state);
	header.text("\n").text(state.messagePrefix).text(", timestamp=").number(now)
		.text(" ] Process aborted! signo=");
	appendSignalName(header, signo);
	header.text(", reason=");
	appendSignalReason(header, signo, info);
	header.text(", randomSeed=").number(config->randomSeed).text("\n").write();

	if (state.crashLogDir[0] != '\0') {
		CrashMessage(state).prefix().text("Crash log files will be dumped to ")
			.text(state.crashLogDir)
			.text(" <--- ******* LOOK HERE FOR DETAILS!!! *******\n").write();
	} else {
		CrashMessage(state).prefix()
			.text("Could not create crash log directory, so dumping to stderr only.\n").write();
	}

	if (config->beepOnAbort) {
		runBeep(state);
	}
	if (config->stopOnAbort) {
		CrashMessage(state).prefix().text("CORVANE_STOP_ON_ABORT on, so process stopped. "
			"Send SIGCONT when you want to continue.\n").write();
		// Returns when someone sends SIGCONT; the diagnostics follow after that.
		raise(SIGSTOP);
	}

	forkDiagnosticsProcess(state);

	// The disposition was reset on delivery: returning makes the process
	// die of the signal it received.
	raise(signo);
}

// ---- Resuming the crashed process ----

// Whether /proc says the process is stopped. A process that no longer
// exists is not stopped; an unreadable state counts as stopped so that we
// never wait forever.
static bool
processIsStopped(pid_t pid) {
	char path[64];
	char *end = path + sizeof(path) - 1;
	char *pos = AsyncSignalSafeUtils::appendData(path, end, "/proc/");
	pos = AsyncSignalSafeUtils::appendInteger<boost::int64_t, 10>(pos, end, pid);
	pos = AsyncSignalSafeUtils::appendData(pos, end, "/stat");
	*pos = '\0';

	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		// A missing process is not stopped. Other failures, such as a lack of descriptors, leave
		// the state unknown and count as stopped.
		return errno != ENOENT && errno != ESRCH;
	}
	char buf[512];
	ssize_t size = read(fd, buf, sizeof(buf) - 1);
	// Saved because close() may change errno before it is examined.
	int e = errno;
	close(fd);
	if (size <= 0) {
		return !(size == -1 && e == ESRCH);
	}
	buf[size] = '\0';
	// The state follows the command name, which is in parentheses and may
	// itself contain parentheses: look after the last ')'.
	const char *closing = nullptr;
	for (const char *p = buf; *p != '\0'; p++) {
		if (*p == ')') {
			closing = p;
		}
	}
	// For "12 (a) b) T 1" the last ')' is followed by a space and then the state, 'T'. Requiring
	// the space also keeps closing[2] within the buffer, at worst on the terminator.
	if (closing == nullptr || closing[1] != ' ') {
		return true;
	}
	char processState = closing[2];
	// 'T' is a stop by a signal and 't' a stop by a tracer.
	return processState == 'T' || processState == 't';
}

static bool
waitUntilStopped(pid_t pid, unsigned int timeLimitMsec) {
	// Polls every 10 ms, so a limit of 2000 allows 200 sleeps; the check after the loop covers the
	// last of them.
	for (unsigned int waited = 0; waited < timeLimitMsec; waited += 10) {
		if (processIsStopped(pid)) {
			return true;
		}
		sleepMsec(10);
	}
	return processIsStopped(pid);
}

// False means that the process could not be signalled, which makes the caller fall back to killing
// it.
static bool
resumeOriginalProcess(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix().text("Triggering original signal handler\n").write();
	if (state.pid == getpid()) {
		// The diagnostics could not be forked: we are the crashed process
		// and we are not stopped.
		kill(state.pid, SIGCONT);
		return true;
	}
	// A SIGCONT that arrives before the crashed process has stopped itself
	// would be lost and leave it stopped forever.
	for (int attempt = 0; attempt < 5; attempt++) {
		// The result is not needed: SIGCONT is sent even if the wait ran out, and the check after
		// it decides whether to repeat. Five attempts of at most two seconds each bound the wait
		// to roughly ten seconds.
		waitUntilStopped(state.pid, 2000);
		if (kill(state.pid, SIGCONT) == -1) {
			int e = errno;
			if (attempt > 0 && e == ESRCH) {
				// Our earlier SIGCONT got through and it has ended since.
				return true;
			}
			CrashMessage(state).prefix()
				.text("Could not resume original process: kill() failed: ")
				.errorText(e).text(" (errno=").number(e).text(")\n").write();
			return false;
		}
		// A process still stopped after this pause probably stopped itself after our signal had
		// arrived, so another round is needed.
		sleepMsec(20);
		if (!processIsStopped(state.pid)) {
			return true;
		}
	}
	// Every signal was delivered without an error, so this counts as resumed and the process is
	// not killed.
	return true;
}

static void
forceTerminateOriginalProcess(AbortHandlerWorkingState &state) {
	CrashMessage(state).prefix().text("Force terminating original process\n").write();
	// SIGKILL also ends a stopped process, so no SIGCONT is needed first.
	if (kill(state.pid, SIGKILL) == -1) {
		int e = errno;
		CrashMessage(state).prefix()
			.text("Could not force terminate original process: kill() failed: ")
			.errorText(e).text(" (errno=").number(e).text(")\n").write();
	}
}

void
resumeOrForceTerminateOriginalProcess(AbortHandlerWorkingState &state) {
	// Killing is the outcome when configured, and also the fallback when resuming fails, so that a
	// crashed process is not left stopped.
	if (!abortHandlerContext->config->forceTerminateOnAbort) {
		if (resumeOriginalProcess(state)) {
			return;
		}
	}
	forceTerminateOriginalProcess(state);
}

// ---- Installation and configuration ----

static char *
copyOrAbort(const string &text) {
	// The handler can read these plain C strings without touching std::string. They come from
	// strdup(), so they must be released with free().
	char *result = strdup(text.c_str());
	if (result == nullptr) {
		fprintf(stderr, "Cannot allocate memory for abort handler!\n");
		fflush(stderr);
		abort();
	}
	return result;
}

static void
freeIfSet(char *&text) {
	free(text);
	text = nullptr;
}

// Sets up the context completely before registering the handler, which dereferences it unchecked.
// The config is kept by pointer, not copied, so it must stay valid until shutdown, and its
// origArgv must already be set.
void
installAbortHandler(AbortHandlerConfig *config) {
	// Value-initialised: every field zero.
	abortHandlerContext = new AbortHandlerContext();
	AbortHandlerContext *ctx = abortHandlerContext;
	ctx->config = config;
	ctx->appendProgramInfoToSanitizer = true;

	RandomGenerator generator;
	string randomChars = generator.generateAsciiString(AbortHandlerContext::RANDOM_CHARS_SIZE);
	ctx->randomChars = copyOrAbort(randomChars);

	// Zeroed fields would mean descriptor 0, which closeEmergencyPipes would close; -1 marks a
	// pipe as not open.
	ctx->emergencyPipe1[0] = ctx->emergencyPipe1[1] = -1;
	ctx->emergencyPipe2[0] = ctx->emergencyPipe2[1] = -1;
	abortHandlerConfigChanged();
	// A failure here is tolerated: the handler then merely has fewer descriptors to give back.
	if (pipe2(ctx->emergencyPipe1, O_CLOEXEC) == -1) {
		ctx->emergencyPipe1[0] = ctx->emergencyPipe1[1] = -1;
	}
	if (pipe2(ctx->emergencyPipe2, O_CLOEXEC) == -1) {
		ctx->emergencyPipe2[0] = ctx->emergencyPipe2[1] = -1;
	}

	// backtrace() loads its unwinder on first use; do that now rather than
	// in a crashed process.
	void *frames[1];
	backtrace(frames, 1);

	// A separate stack lets the handler run after a stack overflow, when the normal stack has no
	// room. sigaltstack() applies to the calling thread alone.
	ctx->alternativeStack = (char *) malloc(AbortHandlerContext::ALTERNATIVE_STACK_SIZE);
	if (ctx->alternativeStack == nullptr) {
		fprintf(stderr, "Cannot allocate an alternative stack with a size of %lu bytes!\n",
			(unsigned long) AbortHandlerContext::ALTERNATIVE_STACK_SIZE);
		fflush(stderr);
		abort();
	}
	stack_t stack;
	stack.ss_sp = ctx->alternativeStack;
	stack.ss_size = AbortHandlerContext::ALTERNATIVE_STACK_SIZE;
	stack.ss_flags = 0;
	if (sigaltstack(&stack, nullptr) != 0) {
		int e = errno;
		fprintf(stderr, "Cannot install an alternative stack for use in signal handlers: %s (%d)\n",
			strerror(e), e);
		fflush(stderr);
		abort();
	}

	struct sigaction action;
	action.sa_sigaction = abortHandler;
	// SA_RESETHAND restores the default action on delivery, which the final raise() in the handler
	// relies on to end the process. SA_ONSTACK selects the alternative stack, and SA_SIGINFO
	// supplies the reason and address that are printed.
	action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
	sigemptyset(&action.sa_mask);
	for (int signo : HANDLED_SIGNALS) {
		sigaction(signo, &action, nullptr);
	}
}

bool
abortHandlerInstalled() {
	return abortHandlerContext != nullptr;
}

void
useCxxFiltAsBacktraceSanitizer() {
	AbortHandlerContext *ctx = abortHandlerContext;
	// The new command is stored before the old one is freed, so a crash in between does not find a
	// dangling pointer. The handler must be installed.
	char *old = ctx->backtraceSanitizerCommand;
	ctx->backtraceSanitizerCommand = copyOrAbort("c++filt -n");
	ctx->appendProgramInfoToSanitizer = false;
	free(old);
}

void
abortHandlerConfigChanged() {
	AbortHandlerContext *ctx = abortHandlerContext;
	AbortHandlerConfig *config = ctx->config;
	// The old strings are kept until their replacements are in place, so the context does not
	// point to freed memory if a crash interrupts the update. On the first call they are all null,
	// which free() accepts.
	char *oldInstallSpec = ctx->installSpec;
	char *oldRubyLibDir = ctx->rubyLibDir;
	char *oldDeadscanScriptPath = ctx->deadscanScriptPath;
	char *oldSanitizerCommand = ctx->backtraceSanitizerCommand;
	char *oldEscapedProgramPath = ctx->escapedProgramPath;

	if (config->origArgv == nullptr) {
		fprintf(stderr, "AbortHandler requires config->origArgv!\n");
		fflush(stderr);
		abort();
	}
	ctx->escapedProgramPath = copyOrAbort(escapeShell(config->origArgv[0]));

	// The Ruby helpers need both the locator and an interpreter; if either is missing, backtraces
	// go through c++filt instead.
	if (config->resourceLocator != nullptr && config->ruby != nullptr) {
		const ResourceLocator &locator = *config->resourceLocator;
		ctx->installSpec = copyOrAbort(locator.getInstallSpec());
		ctx->rubyLibDir = copyOrAbort(locator.getRubyLibDir());
		ctx->deadscanScriptPath = copyOrAbort(locator.getHelperScriptsDir() + "/deadscan.rb");
		// This becomes a shell command line, so both paths are escaped separately and joined by a
		// plain space.
		ctx->backtraceSanitizerCommand = copyOrAbort(escapeShell(config->ruby) + " "
			+ escapeShell(locator.getHelperScriptsDir() + "/backtrace-sanitizer.rb"));
		ctx->appendProgramInfoToSanitizer = true;
	} else {
		ctx->installSpec = nullptr;
		ctx->rubyLibDir = nullptr;
		ctx->deadscanScriptPath = nullptr;
		// Cleared first because useCxxFiltAsBacktraceSanitizer frees the command it finds. The old
		// command is freed below, and leaving it here would free it twice.
		ctx->backtraceSanitizerCommand = nullptr;
		useCxxFiltAsBacktraceSanitizer();
	}

	free(oldInstallSpec);
	free(oldRubyLibDir);
	free(oldDeadscanScriptPath);
	free(oldSanitizerCommand);
	free(oldEscapedProgramPath);
}

static void
logEmergencyPipe(const int fds[2], const char *readPurpose, const char *writePurpose) {
	// Both ends of a pipe are set or reset together, so checking the first is enough.
	if (fds[0] == -1) {
		return;
	}
	P_LOG_FILE_DESCRIPTOR_OPEN(fds[0]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fds[0], readPurpose);
	P_LOG_FILE_DESCRIPTOR_OPEN(fds[1]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fds[1], writePurpose);
}

void
abortHandlerLogFds() {
	// Requires an installed handler, as the context is not checked for null.
	AbortHandlerContext *ctx = abortHandlerContext;
	logEmergencyPipe(ctx->emergencyPipe1, "Emergency pipe 1-0", "Emergency pipe 1-1");
	logEmergencyPipe(ctx->emergencyPipe2, "Emergency pipe 2-0", "Emergency pipe 2-1");
}

void
shutdownAbortHandler() {
	// Tears down in an order that keeps a late crash harmless: first the handlers, then the
	// alternative stack, then the global pointer, and the memory last. A second call finds no
	// context and returns.
	AbortHandlerContext *ctx = abortHandlerContext;
	if (ctx == nullptr) {
		return;
	}

	// A crash after this point takes the signal's default action.
	for (int signo : HANDLED_SIGNALS) {
		signal(signo, SIG_DFL);
	}
	stack_t stack;
	memset(&stack, 0, sizeof(stack));
	// The kernel must stop using the stack before its memory is freed. Like the installation, this
	// affects just the calling thread, so call it from the thread that installed the handler.
	stack.ss_flags = SS_DISABLE;
	sigaltstack(&stack, nullptr);

	abortHandlerContext = nullptr;
	freeIfSet(ctx->installSpec);
	freeIfSet(ctx->rubyLibDir);
	freeIfSet(ctx->deadscanScriptPath);
	freeIfSet(ctx->backtraceSanitizerCommand);
	freeIfSet(ctx->escapedProgramPath);
	freeIfSet(ctx->randomChars);
	free(ctx->alternativeStack);
	// Pipes already closed or never opened hold -1 and are skipped.
	closeEmergencyPipes(ctx);
	delete ctx;
}

} // namespace Fundamentals
} // namespace Agent
