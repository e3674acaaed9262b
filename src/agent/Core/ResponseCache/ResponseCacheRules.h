// The HTTP caching rules of the response cache that do not depend on the
// request type: cache keys, which statuses may be stored, the response
// date, and how long a stored response stays fresh.
//
// Stateless; any thread may call these. Texts made contiguous or copied
// live in the region pool passed in.
#ifndef _CORVANE_CORE_RESPONSE_CACHE_RULES_H_
#define _CORVANE_CORE_RESPONSE_CACHE_RULES_H_

#include <ctime>
#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>

namespace Core {
namespace ResponseCacheRules {

// The parts a cache key is made of. `groupName` and `varyCookie` are
// absent when null; `host` must be present.
struct KeyParts {
	bool https;
	const LString *host;
	StaticString path;
	// The application group, in multi-application mode only.
	const LString *groupName;
	const LString *varyCookie;
};

// Upper bound of a key's length.
const unsigned int MAX_KEY_LENGTH = 256;

// The length of the key of `parts`; 0 when it would exceed MAX_KEY_LENGTH
// (not cacheable).
unsigned int calculateKeyLength(const KeyParts &parts);
// Writes the key: "S" (HTTPS) or "H", the host, "\n", the path, then
// "\n" and the group name when there is one, then "\n" and the cookie
// value when there is one. The cookie comes last so that log lines can
// hide it. REQUIRES: `output` holds calculateKeyLength(parts) bytes.
void generateKey(const KeyParts &parts, char *output, unsigned int size);

// 200, 203, 204, 300, 301, 404, 405, 410, 414 and 501.
bool statusCodeIsCacheableByDefault(unsigned int code);

// Whether the (possibly multi-part) header value holds `directive` in any
// letter case (Cache-Control directives are case-insensitive).
bool containsDirective(const LString *value, cvn_pool_t *pool, const StaticString &directive);

// The time of a Date header in whole seconds: `now` truncated without a
// header or with an empty one, its timestamp when it is an IMF-fixdate,
// otherwise -1.
time_t parseDate(cvn_pool_t *pool, const LString *dateHeader, double now);

// When a stored response stops being fresh, in whole seconds; -1 means the
// response must not be stored. The headers may be null; `lastModified` is
// only consulted without `expires`. The cache is a shared one: a
// Cache-Control "s-maxage" sets the freshness when present, otherwise
// "max-age"; either overrides Expires (RFC 9111 4.2.1), and 0 is never
// stored, whatever Expires says. (Stale entries are never reused, so
// "proxy-revalidate" and "must-revalidate" need nothing more.)
time_t determineExpiryDate(cvn_pool_t *pool, const LString *cacheControl,
	const LString *expires, const LString *lastModified, double now);

// What an absolute Location URL names, as views into the URL.
struct AbsoluteUrl {
	// From the start of the host to the end of the port, when there is one.
	StaticString hostWithPort;
	// Without the query string; "/" when the URL has none.
	StaticString path;
	bool hasScheme;
	// The scheme is exactly "https".
	bool https;
};

// Parses `url` with http-parser's URL parser (not in CONNECT mode); false
// when it does not parse or has no host.
bool parseAbsoluteUrl(const StaticString &url, AbsoluteUrl &result);

// ASCII case-insensitive equality of a view and a (possibly multi-part)
// string.
bool equalsIgnoringCase(const StaticString &a, const LString *b);

} // namespace ResponseCacheRules
} // namespace Core

#endif
