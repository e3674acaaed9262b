// Received request heads as they appear in debug logs: the values of secure
// headers (names beginning with "!~", which carry the web server's password
// and per-request settings) are replaced, so that a debug log never holds
// them. Stateless; any thread.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEAD_DUMP_H_
#define _CORVANE_SERVER_KIT_HTTP_HEAD_DUMP_H_

#include <string>
#include <StaticString.h>

namespace ServerKit {

extern const char REDACTED_HEADER_VALUE[];

// Where the bytes of a dump begin, for a head that arrives in several reads.
enum HeadDumpStart {
	DUMP_STARTS_OUTSIDE_SECURE_HEADER,
	DUMP_STARTS_IN_SECURE_HEADER_NAME,
	DUMP_STARTS_IN_SECURE_HEADER_VALUE
};

// `data` with every value of a line that begins with "!~" replaced by
// REDACTED_HEADER_VALUE (the line end is kept); the rest unchanged.
std::string redactSecureHeaderValues(const StaticString &data,
	HeadDumpStart start = DUMP_STARTS_OUTSIDE_SECURE_HEADER);

} // namespace ServerKit

#endif
