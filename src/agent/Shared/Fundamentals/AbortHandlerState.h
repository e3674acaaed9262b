// State shared by the abort handler and the crash diagnostics it runs in its
// child processes. Internal to Shared/Fundamentals.
//
// Everything here is used inside a signal handler or in a child forked from
// one: no allocation, no locks, only async-signal-safe system calls.
#ifndef _CORVANE_AGENT_FUNDAMENTALS_ABORT_HANDLER_STATE_H_
#define _CORVANE_AGENT_FUNDAMENTALS_ABORT_HANDLER_STATE_H_

#include <atomic>
#include <csignal>
#include <cstddef>
#include <boost/cstdint.hpp>
#include <sys/types.h>

#include "Shared/Fundamentals/AbortHandler.h"

namespace Agent {
namespace Fundamentals {

struct AbortHandlerContext {
	static const unsigned int RANDOM_CHARS_SIZE = 1536;
	static const size_t ALTERNATIVE_STACK_SIZE = 133120;

	AbortHandlerConfig *config;
	char *installSpec;
	char *rubyLibDir;
	char *deadscanScriptPath;
	// Complete /bin/sh command (paths shell-escaped), without the program
	// information that may be appended.
	char *backtraceSanitizerCommand;
	bool appendProgramInfoToSanitizer;
	// origArgv[0], shell-escaped, for appending to the sanitizer command.
	char *escapedProgramPath;
	char *randomChars;
	int emergencyPipe1[2];
	int emergencyPipe2[2];
	char *alternativeStack;
	std::atomic<int> entryCount;
	// The pid recorded by the first entry, for the re-entry report.
	std::atomic<pid_t> firstEntryPid;
};

extern AbortHandlerContext *abortHandlerContext;

struct AbortHandlerWorkingState {
	pid_t pid;
	int signo;
	siginfo_t *info;
	char messagePrefix[32];
	char messageBuffer[1024];
	char crashLogDir[256];
	int crashLogDirFd;
};

// Builds one message in the working state's buffer and writes it with a
// single write(). Pieces that do not fit are cut.
class CrashMessage {
public:
	explicit CrashMessage(AbortHandlerWorkingState &state);

	CrashMessage &text(const char *str);
	CrashMessage &text(const char *str, size_t size);
	CrashMessage &number(boost::int64_t value);
	CrashMessage &hex(boost::uint64_t value);
	// "[ pid=<pid>" followed by " ] "
	CrashMessage &prefix();
	CrashMessage &errorText(int errcode);

	void write(int fd = 2);
	// NUL-terminates the message (cutting its last byte when full).
	char *c_str();

private:
	AbortHandlerWorkingState &state;
	char *pos;
	char *end;
};

static const char SEPARATOR[] = "--------------------------------------\n";

void writeNoWarn(int fd, const char *data, size_t size);
void writeNoWarn(int fd, const char *str);

static const char TIMED_OUT_MESSAGE[] = "Could not run child process: it did not exit in time\n";

// Waits for a child for at most timeLimitMsec milliseconds (polling); past
// that it kills the child with SIGKILL, writes TIMED_OUT_MESSAGE and reaps
// it. Returns the wait status (that of the killed child when it had to be
// killed), or -1 when waitpid failed.
int waitChildWithTimeLimit(pid_t pid, unsigned int timeLimitMsec);

// Opens a file in the crash-log directory (write-only, create, truncate,
// 0600) and announces it; -1 without a directory or on failure.
int openCrashLogFile(AbortHandlerWorkingState &state, const char *fileName);
void printCrashLogFileCreated(AbortHandlerWorkingState &state, const char *fileName);
void printCrashLogFileCreationError(AbortHandlerWorkingState &state, const char *fileName,
	int errorCode);

// Part of the crash path that runs in the diagnostics process.
void dumpDiagnostics(AbortHandlerWorkingState &state);
void resumeOrForceTerminateOriginalProcess(AbortHandlerWorkingState &state);

} // namespace Fundamentals
} // namespace Agent

#endif
