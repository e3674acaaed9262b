// Logging of application output: every line an application process writes
// to its stdout or stderr goes to the agent's log target with a short prefix
// naming the process, optionally to the application's own log file, and,
// with "buffer_logs", into the context's per-application-group store (the
// last 1000 lines of each group; LoggingKit::Context::saveNewLog).
// Callable from any thread; the writes take no lock.
#ifndef _CORVANE_LOGGING_KIT_APP_OUTPUT_H_
#define _CORVANE_LOGGING_KIT_APP_OUTPUT_H_

#include <sys/types.h>
#include <StaticString.h>
#include <DataStructures/HashedStaticString.h>
#include <LoggingKit/AppLogFile.h>

namespace LoggingKit {

// `message` is one line without its newline; an empty one is ignored.
// `appLogFile` (null: none) is the group's own log file (AppLogFile.h), which
// also receives the line when it may.
void logAppOutput(const HashedStaticString &appGroupName, pid_t pid,
	const StaticString &channelName, const char *message, unsigned int messageLen,
	AppLogFile *appLogFile);

// The writing step: `buffer` has room for the whole line. Writes
// "App <pid> <channel>: " (with prefixLogs), the message and "\n" to the
// application's log file (when not null) and to targetFd.
void realLogAppOutput(const HashedStaticString &appGroupName, int targetFd,
	char *buffer, unsigned int bufferSize,
	const char *pidText, unsigned int pidLen,
	const char *channelName, unsigned int channelLen,
	const char *message, unsigned int messageLen,
	AppLogFile *appLogFile, bool saveLog, bool prefixLogs);

} // namespace LoggingKit

#endif /* _CORVANE_LOGGING_KIT_APP_OUTPUT_H_ */
