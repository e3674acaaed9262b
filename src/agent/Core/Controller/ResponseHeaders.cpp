// Core::Controller: the response head that the client receives, rebuilt
// from the parsed application response as gather-write pieces that point
// into the parsed headers, and how it is written to the client.
#include "Core/Controller/Controller.h"

#include <sys/uio.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <LoggingKit/Logging.h>
#include <ServerKit/HttpStatusCodes.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/HeadDumpRedaction.h"

namespace Core {

using namespace std;
using namespace ServerKit;

namespace {

// Appends pieces while there is room, and counts them all the same so
// that a counting pass (no array) and a failed pass agree on the need.
class PieceList {
public:
	// A NULL _buffers makes this a counting pass: max is then ignored and overflow stays false.
	PieceList(struct iovec *_buffers, unsigned int _max)
		: buffers(_buffers), max(_max), count(0), bytes(0), overflow(false)
		{ }

	// Stores the pointer, not a copy, so the bytes must stay alive until the pieces are written or
	// gathered. That is why the numbers and dates below are formatted into pool memory and not
	// into local arrays. Empty data takes no slot.
	void add(const char *data, size_t size) {
		if (size == 0) {
			return;
		}
		if (buffers != NULL) {
			// A piece that finds the array full is neither stored nor counted, so with overflow
			// set, count and bytes describe only what fitted.
			if (count >= max) {
				overflow = true;
				return;
			}
			buffers[count].iov_base = const_cast<char *>(data);
			buffers[count].iov_len = size;
		}
		count++;
		bytes += size;
	}

	void add(const StaticString &str) {
		add(str.data(), str.size());
	}

	// Takes one slot for each non-empty part, so a key or value held in several parts needs
	// several slots.
	void add(const LString *str) {
		for (const LString::Part *part = str->head; part != NULL; part = part->next) {
			add(part->data, part->size);
		}
	}

	struct iovec *buffers;
	unsigned int max;
	unsigned int count;
	unsigned int bytes;
	bool overflow;
};

const StaticString CRLF("\r\n", 2);

void
addStatus(PieceList &pieces, Request *req, cvn_pool_t *pool) {
	int code = req->appResponse.statusCode;
	const char *status = getStatusCodeAndReasonPhrase(code);
	pieces.add(" ", 1);
	if (status != NULL) {
		pieces.add(StaticString(status));
		pieces.add("\r\nStatus: ", 10);
		pieces.add(StaticString(status));
	} else {
		// Eight bytes are enough because onAppResponseHeadData has already refused codes outside
		// 100 to 599. An unlisted 299 gives "HTTP/1.1 299 Unknown Reason-Phrase", then "Status:
		// 299".
		char *digits = (char *) cvn_pnalloc(pool, 8);
		int len = snprintf(digits, 8, "%d", code);
		pieces.add(digits, len);
		pieces.add(" Unknown Reason-Phrase\r\nStatus: ");
		pieces.add(digits, len);
	}
	pieces.add(CRLF);
}

void
addAppHeaders(PieceList &pieces, Request *req) {
	// What the head must not repeat has to be out of this table by now: onAppResponseBegin erases
	// the connection and status headers, and the framing headers that are written anew further
	// down.
	HeaderTable::Iterator it(req->appResponse.headers);
	while (it.current() != NULL) {
		Header *header = it->header;
		pieces.add(&header->origKey);
		pieces.add(": ", 2);
		pieces.add(&header->val);
		pieces.add(CRLF);
		it.next();
	}
}

// Each cookie the application joined with "\n" gets its own line.
void
addSetCookie(PieceList &pieces, const LString *setCookie) {
	pieces.add("Set-Cookie: ", 12);
	for (const LString::Part *part = setCookie->head; part != NULL; part = part->next) {
		// A separator is recognised only as a one-byte part of its own. The parts "a=1", "\n",
		// "b=2" become "Set-Cookie: a=1" and "Set-Cookie: b=2" on separate lines.
		if (part->size == 1 && part->data[0] == '\n') {
			pieces.add("\r\nSet-Cookie: ");
		} else {
			pieces.add(part->data, part->size);
		}
	}
	pieces.add(CRLF);
}

void
addLengthAndConnectionHeaders(PieceList &pieces, Request *req, bool keepAlive) {
	AppResponse *resp = &req->appResponse;
	if (resp->bodyType == AppResponse::CONTENT_LENGTH) {
		// The largest 64-bit length has 20 digits, which leaves room for the terminator.
		char *digits = (char *) cvn_pnalloc(req->pool, 24);
		int len = snprintf(digits, 24, "%llu",
			(unsigned long long) resp->aux.bodyInfo.contentLength);
		pieces.add("Content-Length: ", 16);
		pieces.add(digits, len);
		pieces.add(CRLF);
	} else if (resp->bodyType == AppResponse::CHUNKED && !req->dechunkResponse) {
		pieces.add("Transfer-Encoding: chunked\r\n");
	}

	if (resp->bodyType == AppResponse::UPGRADE) {
		pieces.add("Connection: upgrade\r\n");
	} else {
		// HTTP/1.0 becomes 1000 and HTTP/1.1 becomes 1010. Up to 1.0 a connection closes by
		// default, so only keep-alive needs saying; from 1.1 it persists by default, so only close
		// does.
		int version = req->httpMajor * 1000 + req->httpMinor * 10;
		if (keepAlive && version <= 1009) {
			pieces.add("Connection: keep-alive\r\n");
		} else if (!keepAlive && version > 1009) {
			pieces.add("Connection: close\r\n");
		}
	}
}

// Copies the attributes without any "Secure" one into the pool.
void
addWithoutSecureAttribute(PieceList &pieces, Request *req, const StaticString &attributes) {
	// Attributes are only dropped or trimmed, so the result never outgrows the input; the extra
	// byte keeps the size above zero.
	char *out = (char *) cvn_pnalloc(req->pool, attributes.size() + 1);
	size_t outLen = 0;
	const char *pos = attributes.data();
	const char *end = pos + attributes.size();
	while (pos < end) {
		const char *semi = (const char *) memchr(pos, ';', end - pos);
		const char *attrEnd = semi == NULL ? end : semi + 1;
		StaticString attr(pos, attrEnd - pos);
		StaticString trimmed = attr;
		while (!trimmed.empty() && trimmed[0] == ' ') {
			trimmed = trimmed.substr(1);
		}
		// Measures the attribute without its semicolon and the spaces before it, so " secure ;"
		// goes from 8 to 7 to 6 characters and matches, whatever its case, while a longer name
		// does not.
		size_t nameLen = trimmed.size();
		if (nameLen > 0 && trimmed[nameLen - 1] == ';') {
			nameLen--;
		}
		while (nameLen > 0 && trimmed[nameLen - 1] == ' ') {
			nameLen--;
		}
		if (!(nameLen == 6 && strncasecmp(trimmed.data(), "secure", 6) == 0)) {
			// The caller has already written "; ", so the first attribute kept loses its leading
			// spaces. "Secure; HttpOnly; SameSite=Lax" becomes "HttpOnly; SameSite=Lax".
			if (outLen == 0) {
				attr = trimmed;
			}
			memcpy(out + outLen, attr.data(), attr.size());
			outLen += attr.size();
		}
		pos = attrEnd;
	}
	pieces.add(out, outLen);
}

// The "Secure" attribute only over HTTPS: a browser drops such a cookie
// on plain http and the routing would silently stop working.
void
addStickySessionCookie(PieceList &pieces, Request *req, const LString *cookieName) {
	pieces.add("Set-Cookie: ", 12);
	pieces.add(cookieName);
	pieces.add("=", 1);
	// An unsigned 32-bit id has at most 10 digits, plus the terminator.
	char *id = (char *) cvn_pnalloc(req->pool, 12);
	int len = snprintf(id, 12, "%u", req->session->getStickySessionId());
	pieces.add(id, len);
	pieces.add("; Path=", 7);
	if (req->poolOptions.baseURI.empty()) {
		pieces.add("/", 1);
	} else {
		pieces.add(req->poolOptions.baseURI);
	}
	StaticString attributes = req->poolOptions.stickySessionsCookieAttributes;
	if (!attributes.empty()) {
		pieces.add("; ", 2);
		if (req->https) {
			pieces.add(attributes);
		} else {
			addWithoutSecureAttribute(pieces, req, attributes);
		}
	}
	pieces.add(CRLF);
}

} // namespace

// Builds the whole head, or with NULL buffers only measures it. Returns false when maxbuffers is
// too small, and then leaves the three output parameters untouched, so callers must not read them.
bool
Controller::constructHeaderBuffersForResponse(Request *req, struct iovec *buffers,
	unsigned int maxbuffers, unsigned int &nbuffers, unsigned int &dataSize,
	unsigned int &nCacheableBuffers)
{
	AppResponse *resp = &req->appResponse;
	PieceList pieces(buffers, maxbuffers);

	// The version is the first piece: the turbocache keeps what follows.
	char *version = (char *) cvn_pnalloc(req->pool, 16);
	int len = snprintf(version, 16, "HTTP/%d.%d", (int) req->httpMajor, (int) req->httpMinor);
	pieces.add(version, len);
	addStatus(pieces, req, req->pool);
	addAppHeaders(pieces, req);
	if (resp->dateHeader == NULL) {
		char *date = (char *) cvn_pnalloc(req->pool, 60);
		// The arguments are evaluated before add() runs, so the text is in place when its length
		// is recorded.
		pieces.add(date, constructDateHeaderBuffersForResponse(date, 60));
		pieces.add(CRLF);
	}
	if (resp->setCookie != NULL) {
		addSetCookie(pieces, resp->setCookie);
	}
	// Taken before the length, connection and sticky session headers, which depend on this
	// client's connection and session and so stay out of the cacheable pieces.
	unsigned int cacheable = pieces.count;

	addLengthAndConnectionHeaders(pieces, req, canKeepAlive(req));
	if (req->stickySession && req->session != NULL) {
		addStickySessionCookie(pieces, req, getStickySessionCookieName(req));
	}
	// This must remain the last piece, because its second line break is the blank line that ends
	// the head.
	if (req->requestConfig->showVersionInHeader) {
		pieces.add("X-Powered-By: Halvern Corvane(R) 6.1.0\r\n\r\n");
	} else {
		pieces.add("X-Powered-By: Halvern Corvane(R)\r\n\r\n");
	}

	if (pieces.overflow) {
		return false;
	}
	nbuffers = pieces.count;
	dataSize = pieces.bytes;
	nCacheableBuffers = cacheable;
	return true;
}

unsigned int
Controller::constructDateHeaderBuffersForResponse(char *dateStr, unsigned int bufsize) {
	// The loop's cached time does not move within one iteration, so a head rebuilt after a partial
	// write carries the same date, and the offset into it still fits.
	time_t now = (time_t) ev_now(ctx->libev->getLoop());
	struct tm tm;
	gmtime_r(&now, &tm);
	static const char *const DAYS[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
	static const char *const MONTHS[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
		"Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
	// Formatted by hand: strftime's names follow the locale.
	int len = snprintf(dateStr, bufsize, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT",
		DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900,
		tm.tm_hour, tm.tm_min, tm.tm_sec);
	if (len < 0) {
		return 0;
	}
	// snprintf returns the untruncated length, so it is capped at what the buffer holds without
	// the terminator.
	return std::min<unsigned int>(len, bufsize - 1);
}

bool
Controller::sendResponseHeaderWithWritev(Client *client, Request *req,
	const MemoryKit::mbuf &bodyStart, ssize_t &bytesWritten, unsigned int &headSize)
{
	headSize = 0;
	if (mainConfig.benchmarkMode == BM_RESPONSE_BEGIN) {
		writeBenchmarkResponse(&client, &req, false);
		return true;
	}
	// Four slots per header cover key, colon, value and line end when key and value are single
	// parts. This is an estimate: if it falls short, nothing is written and the caller turns to
	// sendResponseHeaderWithBuffering, which counts first.
	unsigned int maxbuffers = std::min<unsigned int>(
		4 * req->appResponse.headers.size() + 19, 1024);
	// One more slot for the body bytes.
	struct iovec *buffers = (struct iovec *) cvn_palloc(req->pool,
		sizeof(struct iovec) * (maxbuffers + 1));
	unsigned int nbuffers, dataSize, nCacheable;
	if (!constructHeaderBuffersForResponse(req, buffers, maxbuffers, nbuffers, dataSize,
		nCacheable))
	{
		bytesWritten = 0;
		return false;
	}
	SKC_DEBUG2(client, "Sending response headers using writev()");
	logResponseHeaders(client, req, buffers, nbuffers, dataSize);
	markHeaderBuffersForTurboCaching(client, req, buffers, nCacheable);
	headSize = dataSize;
	unsigned int npieces = nbuffers;
	if (!bodyStart.empty()) {
		buffers[npieces].iov_base = (void *) bodyStart.start;
		buffers[npieces].iov_len = bodyStart.size();
		npieces++;
	}

	ssize_t ret;
	do {
		ret = writev(client->output.getFd(), buffers, npieces);
	} while (ret == -1 && errno == EINTR);
	// May include body bytes: with a 300-byte head, 800 written means 500 of the body went too,
	// while 200 returns false and the caller queues the head from offset 200. On -1 the caller
	// still reads errno, so nothing after writev may disturb it.
	bytesWritten = ret;
	if (ret > 0) {
		req->responseBegun = true;
		req->lastDataSendTime = ev_now(getLoop());
	}
	return ret >= (ssize_t) dataSize;
}

void
Controller::sendResponseHeaderWithBuffering(Client *client, Request *req,
	unsigned int offset)
{
	unsigned int nbuffers, dataSize, nCacheable;
	// The first pass counts and the second fills an array of exactly that size, so both must
	// produce the same pieces.
	if (!constructHeaderBuffersForResponse(req, NULL, 0, nbuffers, dataSize, nCacheable)) {
		P_BUG("Cannot count the response header pieces");
	}
	struct iovec *buffers = (struct iovec *) cvn_palloc(req->pool,
		sizeof(struct iovec) * nbuffers);
	if (!constructHeaderBuffersForResponse(req, buffers, nbuffers, nbuffers, dataSize,
		nCacheable))
	{
		P_BUG("Cannot construct the response header pieces");
	}
	logResponseHeaders(client, req, buffers, nbuffers, dataSize);
	markHeaderBuffersForTurboCaching(client, req, buffers, nCacheable);

	MemoryKit::mbuf_pool *mbufPool = &ctx->mbuf_pool;
	// A head that fits one mbuf is gathered there, a larger one in pool memory. Either way the
	// full head is assembled first and the offset bytes already sent are then skipped.
	if (MemoryKit::mbuf_pool_data_size(mbufPool) < dataSize) {
		SKC_DEBUG2(client, "Sending response headers using a cvn_pool buffer");
		char *buffer = (char *) cvn_pnalloc(req->pool, dataSize);
		gatherBuffers(buffer, dataSize, buffers, nbuffers);
		writeResponse(client, buffer + offset, dataSize - offset);
	} else {
		SKC_DEBUG2(client, "Sending response headers using an mbuf");
		MemoryKit::mbuf buffer(MemoryKit::mbuf_get(mbufPool));
		gatherBuffers(buffer.start, dataSize, buffers, nbuffers);
		writeResponse(client, MemoryKit::mbuf(buffer, offset, dataSize - offset));
	}
}

// Set-Cookie values are shown as "[REDACTED]": they carry session secrets.
void
Controller::logResponseHeaders(Client *client, Request *req, struct iovec *buffers,
	unsigned int nbuffers, unsigned int dataSize)
{
	// Checked first so that the head is copied only when it will be logged.
	if (LoggingKit::getLevel() < LoggingKit::DEBUG3) {
		return;
	}
	char *buffer = (char *) cvn_pnalloc(req->pool, dataSize);
	gatherBuffers(buffer, dataSize, buffers, nbuffers);
	SKC_DEBUG3(client, "Sending response headers: \""
		<< cEscapeString(redactResponseHeadForLog(StaticString(buffer, dataSize)))
		<< "\"");
}

} // namespace Core
