/*
 * Formats the head of a simple response into one flat buffer. Callers first check the header table
 * for bytes that would break a line, then take an upper limit for the size, then write;
 * buildSimpleResponseHead does all three with pool memory. Content type, date, connection and
 * content length are written first, from the table or from defaults, and the other headers follow.
 * The writer also reports whether the table's own connection header rules out keep-alive.
 */
#include <ServerKit/HttpSimpleResponse.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/LString.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/AsyncSignalSafeUtils.h>
#include <ServerKit/HttpStatusCodes.h>

namespace ServerKit {

// Shared by the full response and the bare body below. It is 22 bytes long, line feed included,
// and the literal Content-Length must change with it.
#define DEFAULT_500_BODY "Internal server error\n"

const char DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE[] =
	"Status: 500 Internal Server Error\r\n"
	"Content-Length: 22\r\n"
	"Content-Type: text/plain\r\n"
	"Connection: close\r\n"
	"\r\n"
	DEFAULT_500_BODY;
// sizeof counts the terminating NUL, which is not to be sent.
const unsigned int DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE_SIZE =
	sizeof(DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE) - 1;
const char DEFAULT_INTERNAL_SERVER_ERROR_BODY[] = DEFAULT_500_BODY;

// These names are compared with a header's `key`, whereas `origKey` is the spelling that gets
// sent.
static const HashedStaticString CONTENT_TYPE("content-type");
static const HashedStaticString DATE("date");
static const HashedStaticString CONNECTION("connection");
static const HashedStaticString CONTENT_LENGTH("content-length");

static bool
holdsLineBreakOrNul(const LString *str) {
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		// Runs by length, so a NUL does not end the scan early. A value such as "a\r\nX: b" would
		// otherwise come out as two header lines.
		for (unsigned int i = 0; i < part->size; i++) {
			char ch = part->data[i];
			if (ch == '\r' || ch == '\n' || ch == '\0') {
				return true;
			}
		}
	}
	return false;
}

bool
simpleResponseHeadersAreSafe(const HeaderTable *headers) {
	if (headers == NULL) {
		return true;
	}
	HeaderTable::ConstIterator it(*headers);
	for (; it.current() != NULL; it.next()) {
		const Header *header = it->header;
		if (holdsLineBreakOrNul(&header->origKey) || holdsLineBreakOrNul(&header->val)) {
			return false;
		}
	}
	return true;
}

// Must name the same headers that writeSimpleResponseHead writes on its own: one missing here
// would be sent twice, one too many would be dropped. cvn_lstr_cmp returns true on equality,
// unlike strcmp.
static bool
isFixedHeader(const Header *header) {
	return cvn_lstr_cmp(&header->key, CONTENT_TYPE)
		|| cvn_lstr_cmp(&header->key, DATE)
		|| cvn_lstr_cmp(&header->key, CONNECTION)
		|| cvn_lstr_cmp(&header->key, CONTENT_LENGTH);
}

static const LString *
lookup(const HeaderTable *headers, const HashedStaticString &name) {
	return headers == NULL ? NULL : headers->lookup(name);
}

// The name has to bring its own colon and space, as in "Date: ".
static char *
appendHeaderLine(char *pos, const char *end, const StaticString &name,
	const LString *value)
{
	pos = appendData(pos, end, name);
	pos = appendData(pos, end, value);
	return appendData(pos, end, StaticString("\r\n", 2));
}

// The current time in the form of the Date line, formatted once a second
// per thread.
static StaticString
currentDate() {
	// The start value of -1 makes a thread's first call format the text. The result points into
	// this thread's buffer and changes with a later second, so it must be copied at once, as
	// appendDate does.
	static thread_local time_t lastTime = -1;
	static thread_local char text[64];
	static thread_local size_t size = 0;
	time_t now = time(NULL);
	if (now != lastTime) {
		struct tm tm;
		gmtime_r(&now, &tm);
		size = strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
		lastTime = now;
	}
	return StaticString(text, size);
}

static char *
appendDate(char *pos, const char *end, const LString *value) {
	pos = appendData(pos, end, StaticString("Date: "));
	if (value != NULL) {
		pos = appendData(pos, end, value);
	} else {
		pos = appendData(pos, end, currentDate());
	}
	return appendData(pos, end, StaticString("\r\n", 2));
}

size_t
simpleResponseHeadSizeLimit(const HeaderTable *headers) {
	// Room for the status lines, the default headers and the closing blank line.
	size_t size = 300;
	if (headers != NULL) {
		HeaderTable::ConstIterator it(*headers);
		for (; it.current() != NULL; it.next()) {
			// "X-A: 1" adds 3 + 2 + 1 + 2 = 8 bytes. Headers that replace a default are counted as
			// well, so the sum is a limit and not the exact size.
			size += it->header->origKey.size + 2 + it->header->val.size + 2;
		}
	}
	return size;
}

size_t
writeSimpleResponseHead(char *buf, size_t bufSize, unsigned int httpMajor,
	unsigned int httpMinor, int code, const HeaderTable *headers,
	unsigned int bodySize, bool canKeepAlive, bool &keepAliveRefused)
{
	const char *end = buf + bufSize;
	char *pos = buf;

	const char *status = getStatusCodeAndReasonPhrase(code);
	char unknownStatus[50];
	if (status == NULL) {
		// Code 799 gives "799 Unknown Reason-Phrase", 25 characters; even the longest int fits in
		// the 50 bytes.
		snprintf(unknownStatus, sizeof(unknownStatus), "%d Unknown Reason-Phrase", code);
		status = unknownStatus;
	}
	// The status text is at most 50 bytes, so this fits in the first 300.
	// Written piece by piece: a formatted print costs more than the rest of
	// the head together, and every simple response passes here.
	StaticString statusText(status);
	pos = appendData(pos, end, StaticString("HTTP/", 5));
	pos = AsyncSignalSafeUtils::appendInteger<unsigned int, 10>(pos, end, httpMajor);
	pos = appendData(pos, end, StaticString(".", 1));
	pos = AsyncSignalSafeUtils::appendInteger<unsigned int, 10>(pos, end, httpMinor);
	pos = appendData(pos, end, StaticString(" ", 1));
	pos = appendData(pos, end, statusText);
	pos = appendData(pos, end, StaticString("\r\nStatus: ", 10));
	pos = appendData(pos, end, statusText);
	pos = appendData(pos, end, StaticString("\r\n", 2));

	const LString *value = lookup(headers, CONTENT_TYPE);
	if (value != NULL) {
		pos = appendHeaderLine(pos, end, "Content-Type: ", value);
	} else {
		pos = appendData(pos, end, StaticString("Content-Type: text/html; charset=UTF-8\r\n"));
	}

	pos = appendDate(pos, end, lookup(headers, DATE));

	keepAliveRefused = false;
	value = lookup(headers, CONNECTION);
	if (value != NULL) {
		pos = appendHeaderLine(pos, end, "Connection: ", value);
		// "close" sets this, and so does any spelling other than the two tested. The callers then
		// clear wantKeepAlive, so that the connection really closes after the response. Without
		// such a header it stays false, since canKeepAlive has already decided.
		keepAliveRefused = !cvn_lstr_cmp(value, "Keep-Alive")
			&& !cvn_lstr_cmp(value, "keep-alive");
	} else if (canKeepAlive) {
		pos = appendData(pos, end, StaticString("Connection: keep-alive\r\n"));
	} else {
		pos = appendData(pos, end, StaticString("Connection: close\r\n"));
	}

	value = lookup(headers, CONTENT_LENGTH);
	if (value != NULL) {
		pos = appendHeaderLine(pos, end, "Content-Length: ", value);
	} else {
		// The callers pass the full body size even for a HEAD request, whose body is not sent.
		pos = appendData(pos, end, StaticString("Content-Length: "));
		pos = AsyncSignalSafeUtils::appendInteger<unsigned int, 10>(pos, end, bodySize);
		pos = appendData(pos, end, StaticString("\r\n", 2));
	}

	if (headers != NULL) {
		HeaderTable::ConstIterator it(*headers);
		for (; it.current() != NULL; it.next()) {
			const Header *header = it->header;
			// The four fixed headers are already written above, with the table's value where it
			// had one.
			if (!isFixedHeader(header)) {
				pos = appendData(pos, end, &header->origKey);
				pos = appendData(pos, end, StaticString(": ", 2));
				pos = appendData(pos, end, &header->val);
				pos = appendData(pos, end, StaticString("\r\n", 2));
			}
		}
	}

	pos = appendData(pos, end, StaticString("\r\n", 2));
	// No NUL is appended; the returned length is the only mark of where the head ends.
	return pos - buf;
}

// On success the result points into the pool, so the pool must not be reset until the output is
// flushed. On false the result is left untouched.
bool
buildSimpleResponseHead(cvn_pool_t *pool, unsigned int httpMajor,
	unsigned int httpMinor, int code, const HeaderTable *headers,
	unsigned int bodySize, bool canKeepAlive, SimpleResponseHead &result)
{
	if (!simpleResponseHeadersAreSafe(headers)) {
		return false;
	}
	size_t size = simpleResponseHeadSizeLimit(headers);
	char *buf = (char *) cvn_pnalloc(pool, size);
	// `size` goes in as the limit and comes back as the number of bytes written.
	size = writeSimpleResponseHead(buf, size, httpMajor, httpMinor, code, headers,
		bodySize, canKeepAlive, result.keepAliveRefused);
	result.data = StaticString(buf, size);
	return true;
}

} // namespace ServerKit
