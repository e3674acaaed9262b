// Heads as debug logs show them: in request heads sent to an application
// the application's connect password, the environment of the web-server
// module, and the Cookie and Authorization values, in response heads sent to
// the client the Set-Cookie values are replaced by "[REDACTED]", so that a
// debug log holds no credentials. Stateless; any thread.
#ifndef _CORVANE_CORE_CONTROLLER_HEAD_DUMP_REDACTION_H_
#define _CORVANE_CORE_CONTROLLER_HEAD_DUMP_REDACTION_H_

#include <cstddef>
#include <string>
#include <StaticString.h>

namespace Core {

// A whole session-protocol block (length prefix included) whose last
// `environmentSize` bytes are the decoded environment.
std::string redactSessionHeaderForLog(const StaticString &block, size_t environmentSize);

// An HTTP/1.1 request head, CR LF line ends.
std::string redactHttpHeadForLog(const StaticString &head);

// An HTTP response head, CR LF line ends.
std::string redactResponseHeadForLog(const StaticString &head);

} // namespace Core

#endif
