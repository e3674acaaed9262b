// Core::Controller: the request head for an application that speaks
// HTTP/1.1: I/O vectors over the request's own strings, one direct writev,
// and appSink for whatever the socket did not take.
#include "Core/Controller/Controller.h"

#include <sys/uio.h>
#include <cerrno>
#include <cstring>
#include <llhttp.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/HeadDumpRedaction.h"

namespace Core {

using namespace std;
using namespace ServerKit;

// Linux refuses a `writev` with more than 1024 vectors (IOV_MAX).
static const unsigned int MAX_WRITEV_BUFFERS = 1024;

namespace {

// Fills vectors up to a capacity, or only counts them (null array).
struct VectorWriter {
	// The vectors point at the added strings without copying them, so the request's strings and
	// the construction cache must stay alive and unchanged until the vectors have been written or
	// gathered.
	struct iovec *buffers;
	unsigned int capacity;
	unsigned int count;
	unsigned int size;

	bool add(const char *data, size_t len) {
		// With a null array the capacity is not looked at, so a counting pass cannot fail and
		// yields the exact count and size for the filling pass.
		if (buffers != NULL) {
			if (count == capacity) {
				return false;
			}
			buffers[count].iov_base = (void *) data;
			buffers[count].iov_len = len;
		}
		count++;
		size += len;
		return true;
	}

	bool add(const StaticString &str) {
		return add(str.data(), str.size());
	}

	// One vector per part, so a string in several parts takes more than one.
	bool add(const LString *str) {
		for (const LString::Part *part = str->head; part != NULL; part = part->next) {
			if (!add(part->data, part->size)) {
				return false;
			}
		}
		return true;
	}

	// The client's address for the application, and marked as the core's.
	template<typename Address>
	bool addClientAddress(const Address &address) {
		return add(StaticString("X-Forwarded-For: ")) && add(address) && add("\r\n", 2)
			&& add(StaticString("!~Corvane-Client-Address: ")) && add(address)
			&& add("\r\n", 2);
	}

	// Each joined value ("\n" parts between them) on its own line.
	bool addSetCookie(const LString *value) {
		if (!add("Set-Cookie: ", 12)) {
			return false;
		}
		for (const LString::Part *part = value->head; part != NULL; part = part->next) {
			// For example, the parts "a=1", "\n", "b=2" become two lines, "Set-Cookie: a=1" and
			// "Set-Cookie: b=2".
			bool ok = (part->size == 1 && part->data[0] == '\n')
				? add("\r\nSet-Cookie: ", 14) : add(part->data, part->size);
			if (!ok) {
				return false;
			}
		}
		return add("\r\n", 2);
	}
};

} // anonymous namespace

// Headers that constructHeaderBuffersForHttpProtocol must not copy from the client, some because
// it writes them itself. The cheap hash comparison runs first, and the text comparison then rules
// out hash collisions.
bool
Controller::isHttpHeadSkippedHeader(const Header *header) const {
	const LString &key = header->key;
	return (header->hash == HTTP_CONNECTION.hash() && cvn_lstr_cmp(&key, HTTP_CONNECTION))
		|| (header->hash == HTTP_SET_COOKIE.hash() && cvn_lstr_cmp(&key, HTTP_SET_COOKIE))
		// The secure block's own lines (its closing "!~" among them)
		// stay between the web server and the controller.
		|| (key.size >= 2 && key.head->data[0] == '!'
			&& (key.head->size >= 2 ? key.head->data[1] : key.head->next->data[0]) == '~')
		|| isForwardingHeader(key);
}

// Builds the head as vectors; called with a null array, it only counts. `nbuffers` and `dataSize`
// are set only on success, and false means that the vectors did not fit. Every pass over the same
// request must produce the same bytes, because a resumed write relies on the byte offset.
bool
Controller::constructHeaderBuffersForHttpProtocol(Request *req, struct iovec *buffers,
	unsigned int maxbuffers, unsigned int &nbuffers, unsigned int &dataSize,
	HttpHeaderConstructionCache &cache)
{
	// The lookups are done once and shared by the counting and filling passes and by the buffering
	// fallback.
	if (!cache.filled) {
		cache.methodName = llhttp_method_name((llhttp_method_t) req->method);
		cache.clientAddress = req->secureHeaders.lookup(REMOTE_ADDR);
		// The address given by the web server takes precedence; without it the connection's own
		// peer is used.
		if (cache.clientAddress == NULL) {
			StaticString peerPort;
			lookUpPeerAddress(static_cast<Client *>(req->client), cache.peerAddress, peerPort);
		}
		cache.setCookieHeader = req->headers.lookup(HTTP_SET_COOKIE);
		cache.filled = true;
	}
	VectorWriter out = { buffers, maxbuffers, 0, 0 };
	// HTTP/1.1 keeps the connection by default: it goes back to the socket's
	// idle connections when the answer allows it.
	bool ok = out.add(cache.methodName) && out.add(" ", 1) && out.add(&req->path)
		&& (req->upgraded()
			? out.add(" HTTP/1.1\r\nConnection: upgrade\r\n", 32)
			: out.add(" HTTP/1.1\r\n", 11));
	// Set-Cookie is written here because its joined value needs one line per cookie; the loop
	// below skips it.
	if (ok && cache.setCookieHeader != NULL) {
		ok = out.addSetCookie(cache.setCookieHeader);
	}
	HeaderTable::ConstIterator it(req->headers);
	while (ok && it.current() != NULL) {
		const Header *header = it->header;
		it.next();
		if (!isHttpHeadSkippedHeader(header)) {
			ok = out.add(&header->key) && out.add(": ", 2) && out.add(&header->val)
				&& out.add("\r\n", 2);
		}
	}
	if (ok && req->https) {
		ok = out.add(StaticString("X-Forwarded-Proto: https\r\n"))
			&& out.add(StaticString("!~Corvane-Proto: https\r\n"));
	}
	if (ok && cache.clientAddress != NULL && cache.clientAddress->size > 0) {
		ok = out.addClientAddress(cache.clientAddress);
	} else if (ok && !cache.peerAddress.empty()) {
		ok = out.addClientAddress(cache.peerAddress);
	}
	const LString *envvars = req->secureHeaders.lookup(CORVANE_ENV_VARS);
	if (ok && envvars != NULL) {
		ok = out.add(StaticString("!~Corvane-Envvars: ")) && out.add(envvars)
			&& out.add("\r\n", 2);
	}
	// The empty line that ends the head.
	ok = ok && out.add("\r\n", 2);
	if (ok) {
		nbuffers = out.count;
		dataSize = out.size;
	}
	return ok;
}

// Joins the vectors into `dest`. `size` is the room available there and may exceed the total;
// running over it is a bug in the caller's count.
void
Controller::gatherBuffers(char *dest, unsigned int size, const struct iovec *buffers,
	unsigned int nbuffers)
{
	const char *end = dest + size;
	char *pos = dest;
	for (unsigned int i = 0; i < nbuffers; i++) {
		if (pos + buffers[i].iov_len > end) {
			P_BUG("Expected pos + buffers[i].iov_len <= end");
		}
		memcpy(pos, buffers[i].iov_base, buffers[i].iov_len);
		pos += buffers[i].iov_len;
	}
}

// Tries one direct write and leaves any remainder to appSink. True means that the head was sent or
// queued; false means that the request was set aside for a new connection or the client
// disconnected, so the caller must not go on sending.
bool
Controller::sendHeaderToAppWithHttpProtocol(Client *client, Request *req) {
	HttpHeaderConstructionCache cache;
	// The dump needs a joined copy, as redaction works on contiguous text. It is made only at this
	// log level, and it leaves `cache` filled for the real write.
	if (LoggingKit::getLevel() >= LoggingKit::DEBUG3) {
		unsigned int count, size;
		constructHeaderBuffersForHttpProtocol(req, NULL, 0, count, size, cache);
		struct iovec *buffers = (struct iovec *) cvn_palloc(req->pool,
			sizeof(struct iovec) * count);
		char *data = (char *) cvn_pnalloc(req->pool, size);
		if (!constructHeaderBuffersForHttpProtocol(req, buffers, count, count, size, cache)) {
			P_BUG("Expected ok to be true, got false");
		}
		gatherBuffers(data, size, buffers, count);
		SKC_DEBUG3(client, "Header data: \"" << cEscapeString(redactHttpHeadForLog(
			StaticString(data, size))) << "\"");
	}

	ssize_t bytesWritten;
	if (sendHeaderToAppWithHttpProtocolAndWritev(req, bytesWritten, cache)) {
		return true;
	}
	// Saved at once, before another call can change it.
	int e = errno;
	// With 900 bytes to send and 600 taken, buffering continues at offset 600. A full socket took
	// nothing, so the offset is 0. Only a failed write gets as far as the resend check, so a
	// partly sent head is not sent again.
	if (bytesWritten >= 0 || e == EAGAIN || e == EWOULDBLOCK) {
		sendHeaderToAppWithHttpProtocolWithBuffering(req,
			bytesWritten >= 0 ? (unsigned int) bytesWritten : 0, cache);
		return true;
	} else if (mayResendOnNewConnection(req, e)) {
		resendOnNewConnectionLater(client, req);
	} else {
		disconnectWithAppSocketWriteError(&client, e);
	}
	return false;
}

bool
Controller::sendHeaderToAppWithHttpProtocolAndWritev(Request *req, ssize_t &bytesWritten,
	HttpHeaderConstructionCache &cache)
{
	// Four vectors per single-part header (name, ": ", value, CR LF) and nine more: 10 headers
	// give 49. This is an estimate, and strings in several parts can exceed it.
	unsigned int maxbuffers = std::min<unsigned int>(4 * req->headers.size() + 9,
		MAX_WRITEV_BUFFERS);
	struct iovec *buffers = (struct iovec *) cvn_palloc(req->pool,
		sizeof(struct iovec) * maxbuffers);
	unsigned int nbuffers, dataSize;
	if (!constructHeaderBuffersForHttpProtocol(req, buffers, maxbuffers, nbuffers,
		dataSize, cache))
	{
		// Reported as zero bytes written, not as an error, so the caller sends the whole head
		// through the buffering path, which counts exactly.
		bytesWritten = 0;
		return false;
	}
	// A signal may interrupt the write before any byte is taken; it is simply repeated.
	do {
		bytesWritten = writev(req->session->fd(), buffers, nbuffers);
	} while (bytesWritten == -1 && errno == EINTR);
	return bytesWritten == (ssize_t) dataSize;
}

// Queues the head from byte `offset` on. The whole head is rebuilt first, so the request's headers
// must not have changed since the direct write.
void
Controller::sendHeaderToAppWithHttpProtocolWithBuffering(Request *req, unsigned int offset,
	HttpHeaderConstructionCache &cache)
{
	unsigned int nbuffers, dataSize;
	constructHeaderBuffersForHttpProtocol(req, NULL, 0, nbuffers, dataSize, cache);
	struct iovec *buffers = (struct iovec *) cvn_palloc(req->pool,
		sizeof(struct iovec) * nbuffers);
	if (!constructHeaderBuffersForHttpProtocol(req, buffers, nbuffers, nbuffers,
		dataSize, cache))
	{
		P_BUG("Expected ok to be true, got false");
	}
	MemoryKit::mbuf buffer;
	// A head that does not fit one mbuf is gathered in the request's pool instead.
	if (dataSize > mbuf_pool_data_size(&ctx->mbuf_pool)) {
		char *data = (char *) cvn_pnalloc(req->pool, dataSize);
		gatherBuffers(data, dataSize, buffers, nbuffers);
		buffer = MemoryKit::mbuf(data + offset, dataSize - offset);
	} else {
		buffer = MemoryKit::mbuf_get(&ctx->mbuf_pool);
		gatherBuffers(buffer.start, buffer.size(), buffers, nbuffers);
		// Narrows the mbuf to the unsent part: offset 600 of 900 leaves 300 bytes.
		buffer = MemoryKit::mbuf(buffer, offset, dataSize - offset);
	}
	req->appSink.feedWithoutRefGuard(std::move(buffer));
}

} // namespace Core
