// Raw head bytes as they appear in debug logs: the values of secret headers
// are replaced, so that a debug log never holds them. Secret are the secure
// headers (names beginning with "!~", which carry the web server's password
// and per-request settings) and the credentials of clients and
// applications: Cookie, Set-Cookie and Authorization (names compared
// without regard to case). Stateless; any thread.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEAD_DUMP_H_
#define _CORVANE_SERVER_KIT_HTTP_HEAD_DUMP_H_

#include <cstddef>
#include <string>
#include <StaticString.h>

namespace ServerKit {

struct HttpHeaderParserState;

extern const char REDACTED_HEADER_VALUE[];

// Where the bytes of a dump begin, for a head that arrives in several reads.
enum HeadDumpStart {
	DUMP_STARTS_OUTSIDE_SECRET_HEADER,
	DUMP_STARTS_IN_SECRET_HEADER_NAME,
	DUMP_STARTS_IN_SECRET_HEADER_VALUE
};

// Whether a header of this name has its value redacted.
bool isSecretHeaderName(const char *name, size_t size);

// `data` with the value of every secret header line replaced by
// REDACTED_HEADER_VALUE (the line end is kept); the rest unchanged.
std::string redactHeadDump(const StaticString &data,
	HeadDumpStart start = DUMP_STARTS_OUTSIDE_SECRET_HEADER);

// Where the next read of a head begins, from the state of its parser (a
// request's or an application response's): inside the name or the value of
// a secret header when the previous read ended there. A name cut short
// counts as secret when it may still become one.
HeadDumpStart headDumpStart(const HttpHeaderParserState *state);

} // namespace ServerKit

#endif
