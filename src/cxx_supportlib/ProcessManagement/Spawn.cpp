/*
 * Forks a child, readies it and executes a program in it, while the parent waits for its end,
 * after first draining a pipe from its standard output when capturing. Both run functions share
 * forkOrThrow(), continueInChild() and waitForChild(); capturing adds a pipe that must exist
 * before the fork. When a wait is interrupted or fails, killAndReap() disposes of the child before
 * the exception travels on, on interruption only if the caller asked for that.
 */
#include <ProcessManagement/Spawn.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <qel/syscalls.h>
#include <qel/interruption.h>
#include <qel/tracable_exception.h>

// Tries of a kill or a wait that failed for a passing reason.
static const unsigned int KILL_ATTEMPTS = 3;

bool
killAndReap(pid_t pid) {
	// Callers may be unwinding from an interruption already; a further one must not cut the kill
	// or the wait short.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	bool sent = false;
	for (unsigned int i = 0; i < KILL_ATTEMPTS && !sent; i++) {
		// ESRCH: gone already, perhaps a zombie, which the wait reaps.
		sent = qel::syscalls::kill(pid, SIGKILL) == 0 || errno == ESRCH;
	}
	if (!sent) {
		// A process that lives on would make the wait endless.
		return false;
	}
	for (unsigned int i = 0; i < KILL_ATTEMPTS; i++) {
		if (qel::syscalls::waitpid(pid, nullptr, 0) != -1) {
			return true;
		}
		if (errno == ECHILD) {
			// Reaped elsewhere.
			return true;
		}
	}
	return false;
}

namespace {

const size_t CAPTURE_READ_SIZE = 4096;

// Everything the child does after fork; never returns.
[[noreturn]] void
continueInChild(const char **argv, const AfterForkCallback &afterFork,
	const ExecFailureCallback &onExecFailure)
{
	resetSignalHandlersAndMask();
	disableMallocDebugging();
	if (afterFork) {
		afterFork();
	}
	closeAllFileDescriptors(2);
	execWithSafeSearchPath(argv);
	int e = errno;
	if (onExecFailure) {
		onExecFailure(argv, e);
	}
	// Unlike exit(), this skips the atexit handlers and does not flush stdio buffers copied from
	// the parent, whose contents would otherwise be written twice.
	_exit(1);
}

pid_t
forkOrThrow() {
	pid_t pid = qel::syscalls::fork();
	if (pid == -1) {
		int e = errno;
		throw SystemException("Cannot fork() a new process", e);
	}
	return pid;
}

void
waitForChild(const char **argv, SubprocessInfo &info, bool killOnInterruption) {
	int status;
	pid_t ret;
	try {
		ret = qel::syscalls::waitpid(info.pid, &status, 0);
	} catch (const qel::thread_interrupted &) {
		if (killOnInterruption) {
			killAndReap(info.pid);
		}
		throw;
	}

	if (ret == -1) {
		int e = errno;
		if (e == ECHILD || e == ESRCH) {
			info.status = SUBPROCESS_STATUS_UNAVAILABLE;
		} else {
			// Its end would go unseen, and it would stay a zombie.
			killAndReap(info.pid);
			throw SystemException(std::string("Error waiting for the '")
				+ argv[0] + "' command", e);
		}
	} else {
		info.status = status;
	}
}

// Moves the pipe's write end onto descriptor 1 in the child.
void
redirectStdoutToPipe(int readFd, int writeFd) {
	// When the parent had descriptor 1 closed, the pipe itself may have received that number. If
	// the write end is 1, it is in place already and closing it would lose the output; if the read
	// end was 1, dup2() has already replaced it.
	if (writeFd != STDOUT_FILENO) {
		dup2(writeFd, STDOUT_FILENO);
		close(writeFd);
	}
	if (readFd != STDOUT_FILENO) {
		close(readFd);
	}
}

void
captureOutput(const char **argv, const SubprocessInfo &info, int fd,
	SubprocessOutput &output, size_t maxSize, bool killOnInterruption)
{
	char buffer[CAPTURE_READ_SIZE];
	size_t total = 0;

	output.eof = false;
	while (total < maxSize) {
		// Never asks for more than the limit leaves: with `maxSize` 5000 and 4096 bytes received,
		// the next read requests at most 904.
		size_t wanted = std::min(CAPTURE_READ_SIZE, maxSize - total);
		ssize_t n;
		try {
			n = qel::syscalls::read(fd, buffer, wanted);
		} catch (const qel::thread_interrupted &) {
			if (killOnInterruption) {
				killAndReap(info.pid);
			}
			throw;
		}
		if (n == 0) {
			output.eof = true;
			break;
		} else if (n == -1) {
			// Saved first, since killAndReap() makes system calls that can change errno.
			int e = errno;
			if (killOnInterruption) {
				killAndReap(info.pid);
			}
			throw SystemException(std::string("Cannot read output from the '")
				+ argv[0] + "' command", e);
		}
		output.data.append(buffer, n);
		total += n;
	}
}

} // anonymous namespace


int
runShellCommand(const StaticString &command) {
	std::string commandCopy = command.toString();
	const char *argv[] = { "/bin/sh", "-c", commandCopy.c_str(), nullptr };
	SubprocessInfo info;
	runCommand(argv, info, true, true);
	return info.status;
}

void
runCommand(const char **argv, SubprocessInfo &info, bool wait,
	bool killOnInterruption, const AfterForkCallback &afterFork,
	const ExecFailureCallback &onExecFailure)
{
	info.pid = forkOrThrow();
	if (info.pid == 0) {
		continueInChild(argv, afterFork, onExecFailure);
	}
	if (wait) {
		waitForChild(argv, info, killOnInterruption);
	}
}

void
runCommandAndCaptureOutput(const char **argv, SubprocessInfo &info,
	SubprocessOutput &output, size_t maxSize, bool killOnInterruption,
	const AfterForkCallback &afterFork, const ExecFailureCallback &onExecFailure)
{
	FileDescriptorPair p = createPipe(__FILE__, __LINE__);

	info.pid = forkOrThrow();
	if (info.pid == 0) {
		redirectStdoutToPipe(p[0], p[1]);
		continueInChild(argv, afterFork, onExecFailure);
	}

	// The parent's copy of the write end must go before reading starts, or end of file would never
	// arrive after the child has closed its own.
	p[1].close(true);
	captureOutput(argv, info, p[0], output, maxSize, killOnInterruption);
	// Closed before the wait: a child still writing beyond the limit then gets SIGPIPE or a write
	// error instead of blocking on a full pipe while the parent waits for it.
	p[0].close(true);
	waitForChild(argv, info, killOnInterruption);
}
