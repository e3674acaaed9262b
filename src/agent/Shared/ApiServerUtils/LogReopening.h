// Reopening the log file by its path, as after a log rotation: the part of
// the reopen-logs endpoint that works on the logging kit. Any thread; the
// logging kit serialises its configuration changes.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_LOG_REOPENING_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_LOG_REOPENING_H_

#include <string>

namespace ApiServerUtils {

// Has every application's own log file reopened by its path before its next
// line (LoggingKit::reopenAppLogFiles), then reopens the current log
// target's path and makes it the target. Returns the
// reply status (200, or 500 when there is no log file or it cannot be
// reopened) and sets `body` to the reply's JSON body. On failure the logging
// configuration stays as it was.
int reopenLogFile(std::string &body);

} // namespace ApiServerUtils

#endif
