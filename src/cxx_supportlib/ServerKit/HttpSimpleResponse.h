// Whole responses written in one piece by the HTTP server: the head of a
// simple response (status lines, the fixed headers, the caller's extra
// headers) and the default internal-server-error reply.
//
// Stateless; used on the event-loop thread that owns the pool.
#ifndef _CORVANE_SERVER_KIT_HTTP_SIMPLE_RESPONSE_H_
#define _CORVANE_SERVER_KIT_HTTP_SIMPLE_RESPONSE_H_

#include <StaticString.h>
#include <MemoryKit/palloc.h>
#include <ServerKit/HeaderTable.h>

namespace ServerKit {

// A complete 500 reply in header-block form; its last 22 bytes are the body.
extern const char DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE[];
extern const unsigned int DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE_SIZE;
extern const char DEFAULT_INTERNAL_SERVER_ERROR_BODY[];

struct SimpleResponseHead {
	StaticString data;  // in the pool
	// The caller's Connection header was not keep-alive: the connection
	// must close after this response.
	bool keepAliveRefused;
};

// Whether no header name or value holds a CR, LF or NUL byte: such a header
// would let its source write lines or a response of its own.
bool simpleResponseHeadersAreSafe(const HeaderTable *headers);

// The most bytes the head can take with these `headers` (may be NULL).
size_t simpleResponseHeadSizeLimit(const HeaderTable *headers);

// Writes the head of a response of `code` with a body of `bodySize` bytes
// into `buf` (at least simpleResponseHeadSizeLimit(headers) bytes) and
// returns its size. `headers` override Content-Type, Date, Connection and
// Content-Length and add lines of their own; `canKeepAlive` chooses the
// Connection line when they have none. The headers must be safe (above).
size_t writeSimpleResponseHead(char *buf, size_t bufSize, unsigned int httpMajor,
	unsigned int httpMinor, int code, const HeaderTable *headers,
	unsigned int bodySize, bool canKeepAlive, bool &keepAliveRefused);

// The same in one allocation from `pool`. Returns false, building nothing,
// when the headers are not safe.
bool buildSimpleResponseHead(cvn_pool_t *pool, unsigned int httpMajor,
	unsigned int httpMinor, int code, const HeaderTable *headers,
	unsigned int bodySize, bool canKeepAlive, SimpleResponseHead &result);

} // namespace ServerKit

#endif
