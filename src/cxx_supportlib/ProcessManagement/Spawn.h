// Running short-lived programs: fork, prepare the child, exec, and optionally
// wait for the child and capture its standard output.
//
// Any thread may run subprocesses. Waiting and reading are interruption
// points of qel threads: a thread interrupted while it waits leaves through
// qel::thread_interrupted, after killing and reaping the child when
// `killOnInterruption` is set, so a stopped thread leaves no child behind.
#ifndef _CORVANE_PROCESS_MANAGEMENT_SPAWN_H_
#define _CORVANE_PROCESS_MANAGEMENT_SPAWN_H_

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <boost/function.hpp>

#include <StaticString.h>
#include <ProcessManagement/Utils.h>

// Status of a child whose wait status could not be collected because it no
// longer exists or was reaped elsewhere. It says nothing about how it ended.
const int SUBPROCESS_STATUS_UNAVAILABLE = -2;
// Status of a child that was not waited for (yet).
const int SUBPROCESS_STATUS_NOT_COLLECTED = -1;

struct SubprocessInfo {
	// -1 until a child was forked.
	pid_t pid;
	// SUBPROCESS_STATUS_NOT_COLLECTED, the raw waitpid status, or
	// SUBPROCESS_STATUS_UNAVAILABLE.
	int status;

	SubprocessInfo()
		: pid(-1),
		  status(SUBPROCESS_STATUS_NOT_COLLECTED)
		{ }
};

struct SubprocessOutput {
	// The captured standard output; captured bytes are appended.
	std::string data;
	// True when the child closed its output before the size limit was reached.
	bool eof;

	SubprocessOutput()
		: eof(false)
		{ }
};

// Runs in the child after the standard preparation, before descriptors above
// 2 are closed.
typedef boost::function<void ()> AfterForkCallback;
// Runs in the child when exec failed, with the argument vector and errno.
typedef boost::function<void (const char **argv, int errcode)> ExecFailureCallback;

// SIGKILL to `pid` (a child of this process) and a wait that reaps it, with
// interruption off: the child must not outlive whoever was responsible for
// it. A kill or wait that fails is tried again (twice). False, with errno
// set, when the kill kept failing (the child is then not waited for: the
// wait would never end) or the wait did (the child may stay a zombie).
bool killAndReap(pid_t pid);

// Runs "/bin/sh", "-c", `command`, waits for it and returns its status as in
// SubprocessInfo. The child is killed when the waiting thread is interrupted.
int runShellCommand(const StaticString &command);

// Forks and executes `argv` (null-terminated; argv[0] is searched as
// execWithSafeSearchPath() describes). Fills `info.pid`; with `wait`, waits and
// fills `info.status`. In the child: resetSignalHandlersAndMask(),
// disableMallocDebugging(), `afterFork`, closeAllFileDescriptors(2), exec;
// when exec fails, `onExecFailure` and _exit(1).
// Throws SystemException when fork or waitpid fails (ECHILD/ESRCH instead give
// status SUBPROCESS_STATUS_UNAVAILABLE); a child whose wait failed is killed
// and reaped first.
void runCommand(const char **argv, SubprocessInfo &info, bool wait = true,
	bool killOnInterruption = true,
	const AfterForkCallback &afterFork = AfterForkCallback(),
	const ExecFailureCallback &onExecFailure = printExecError);

// As runCommand with waiting, and also appends at most `maxSize` bytes of the
// child's standard output to `output.data`. Reading stops at `maxSize` (the
// rest of the output is not read; `output.eof` stays false) or at end of file.
// A failed read throws SystemException (after killing the child when
// `killOnInterruption`).
void runCommandAndCaptureOutput(const char **argv, SubprocessInfo &info,
	SubprocessOutput &output, size_t maxSize,
	bool killOnInterruption = true,
	const AfterForkCallback &afterFork = AfterForkCallback(),
	const ExecFailureCallback &onExecFailure = printExecError);

#endif
