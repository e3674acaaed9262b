// Core::Controller: the request head as one session-protocol block: a 4-byte
// big-endian length, then NAME NUL VALUE NUL pairs in the manner of CGI
// variables, then the decoded environment of the web-server module. Sized
// once, then built once in its final buffer.
#include "Core/Controller/Controller.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <llhttp.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/HeadDumpRedaction.h"
#include "Core/Controller/LStringView.h"

namespace Core {

using namespace std;
using namespace ServerKit;

Controller::SessionProtocolWorkingState::SessionProtocolWorkingState()
	: clientAddress(NULL),
	  clientPort(NULL),
	  clientUser(NULL),
	  contentTypeHeader(NULL),
	  contentLengthHeader(NULL),
	  decodedEnvironment(NULL),
	  decodedEnvironmentSize(0),
	  underBaseUri(false)
	{ }

// Also runs when decoding throws, so the malloc'ed environment does not leak; free accepts the
// NULL of a request without one.
Controller::SessionProtocolWorkingState::~SessionProtocolWorkingState() {
	free(decodedEnvironment);
}

// Compares part by part, since the text may be split. With the 12-byte prefix "x-forwarded-" and
// the parts "x-for" and "warded-host", the first round compares 5 bytes and the second the
// remaining 7. Case matters, so keys must come in lower case.
static bool
lstrStartsWith(const LString &str, const StaticString &prefix) {
	if (str.size < prefix.size()) {
		return false;
	}
	unsigned int pos = 0;
	for (const LString::Part *part = str.head; part != NULL && pos < prefix.size();
		part = part->next)
	{
		unsigned int n = std::min<unsigned int>(part->size, prefix.size() - pos);
		if (memcmp(part->data, prefix.data() + pos, n) != 0) {
			return false;
		}
		pos += n;
	}
	return true;
}

// A "proxy" header would reach the application as HTTP_PROXY, which many HTTP libraries read as
// the address of their outgoing proxy; the others state where a request came from.
bool
Controller::isForwardingHeader(const LString &key) {
	return lstrStartsWith(key, "x-forwarded-")
		|| cvn_lstr_cmp(&key, "forwarded")
		|| cvn_lstr_cmp(&key, "proxy");
}

// Since "-" becomes "_" in the variable name, "x_user" and "x-user" would both turn into
// HTTP_X_USER. The header loop therefore skips names for which this returns true.
bool
Controller::containsNonAlphaNumDash(const LString &str) {
	for (const LString::Part *part = str.head; part != NULL; part = part->next) {
		for (unsigned int i = 0; i < part->size; i++) {
			char ch = part->data[i];
			if (!isAlphaNum(ch) && ch != '-') {
				return true;
			}
		}
	}
	return false;
}

namespace {

// Identity, except a-z to A-Z and "-" to "_".
struct ScgiUpperCaseTable {
	unsigned char map[256];

	ScgiUpperCaseTable() {
		for (unsigned int i = 0; i < 256; i++) {
			map[i] = (unsigned char) i;
		}
		for (unsigned int ch = 'a'; ch <= 'z'; ch++) {
			map[ch] = (unsigned char) (ch - 'a' + 'A');
		}
		map[(unsigned char) '-'] = '_';
	}
};

const ScgiUpperCaseTable scgiUpperCaseTable;

} // anonymous namespace

void
Controller::httpHeaderToScgiUpperCase(unsigned char *data, unsigned int size) {
	const unsigned char *map = scgiUpperCaseTable.map;
	unsigned int i = 0;
	// Eight bytes per round, then the rest one by one: the 12 bytes of "x-request-id" take one
	// round and four single steps and end as "X_REQUEST_ID".
	for (; i + 8 <= size; i += 8) {
		data[i] = map[data[i]];
		data[i + 1] = map[data[i + 1]];
		data[i + 2] = map[data[i + 2]];
		data[i + 3] = map[data[i + 3]];
		data[i + 4] = map[data[i + 4]];
		data[i + 5] = map[data[i + 5]];
		data[i + 6] = map[data[i + 6]];
		data[i + 7] = map[data[i + 7]];
	}
	for (; i < size; i++) {
		data[i] = map[data[i]];
	}
}

// Splits a contiguous host header value; "[v6]:port" splits after "]".
static void
splitHostHeader(const StaticString &host, bool https, StaticString &name, StaticString &port) {
	const char *sep = NULL;
	// "example.com:8080" splits into "example.com" and "8080", and "[::1]:3000" into "[::1]" and
	// "3000"; the first colon there would cut inside the address. The bound on close + 1 keeps
	// close[1] within the value when "]" is its last byte.
	if (!host.empty() && host[0] == '[') {
		const char *close = (const char *) memchr(host.data(), ']', host.size());
		if (close != NULL && close + 1 < host.data() + host.size() && close[1] == ':') {
			sep = close + 1;
		}
	} else {
		sep = (const char *) memchr(host.data(), ':', host.size());
	}
	if (sep == NULL) {
		name = host;
		port = https ? StaticString("443") : StaticString("80");
	} else {
		name = StaticString(host.data(), sep - host.data());
		port = StaticString(sep + 1, host.data() + host.size() - sep - 1);
	}
}

static unsigned int
lstrSize(const LString *str, unsigned int ifNull) {
	return str == NULL ? ifNull : str->size;
}

// First of two passes: stores the looked-up and derived values in `state` and returns an upper
// bound for the block's size. It must run before constructHeaderForSessionProtocol, which reads
// them from there.
unsigned int
Controller::determineMaxHeaderSizeForSessionProtocol(Request *req,
	SessionProtocolWorkingState &state)
{
	const LString *path = cvn_lstr_make_contiguous(&req->path, req->pool);
	StaticString fullPath = lstrView(path);
	// queryOffset is the index of the "?", negative without one. For "/app/list?x=1" it is 9,
	// giving the path "/app/list" and the query "x=1".
	StaticString pathNoQuery = req->queryOffset < 0 ? fullPath
		: fullPath.substr(0, req->queryOffset);
	if (req->queryOffset >= 0) {
		state.queryText = fullPath.substr(req->queryOffset + 1);
	}
	const StaticString &baseURI = req->poolOptions.baseURI;
	// A base URI "/app" covers "/app" and "/app/...", never "/application".
	state.underBaseUri = !baseURI.empty() && baseURI != "/"
		&& pathNoQuery.size() >= baseURI.size()
		&& memcmp(pathNoQuery.data(), baseURI.data(), baseURI.size()) == 0
		&& (pathNoQuery.size() == baseURI.size() || pathNoQuery[baseURI.size()] == '/');
	// With base URI "/app", "/app/list" leaves "/list", and "/app" itself leaves nothing, which
	// becomes "/" so that PATH_INFO is not empty.
	if (state.underBaseUri) {
		state.pathWithoutBase = pathNoQuery.substr(baseURI.size());
		if (state.pathWithoutBase.empty()) {
			state.pathWithoutBase = "/";
		}
	} else {
		state.pathWithoutBase = pathNoQuery;
	}
	state.methodName = llhttp_method_name((llhttp_method_t) req->method);
	state.clientAddress = req->secureHeaders.lookup(REMOTE_ADDR);
	state.clientPort = req->secureHeaders.lookup(REMOTE_PORT);
	state.clientUser = req->secureHeaders.lookup(REMOTE_USER);
	if (state.clientAddress == NULL) {
		lookUpPeerAddress(static_cast<Client *>(req->client), state.peerAddress,
			state.peerPort);
	}
	state.contentTypeHeader = req->headers.lookup(HTTP_CONTENT_TYPE);
	// Without a body this stays NULL, and the header loop skips the raw content-length too, so
	// neither form of it is copied from the request's headers.
	state.contentLengthHeader = req->hasBody() ? req->headers.lookup(HTTP_CONTENT_LENGTH) : NULL;

	if (req->envvarsHeader != NULL) {
		unsigned int len = req->envvarsHeader->size;
		state.decodedEnvironment = (char *) malloc(modp_b64_decode_len(len));
		if (state.decodedEnvironment == NULL) {
			throw RuntimeException("Unable to allocate memory for base64 decoding of "
				"environment variables");
		}
		long decoded = modp_b64_decode(state.decodedEnvironment,
			req->envvarsHeader->head->data, len);
		if (decoded < 0) {
			throw RuntimeException("Unable to base64 decode environment variables");
		}
		state.decodedEnvironmentSize = decoded;
	}

	if (req->hostHeader != NULL && req->hostHeader->size > 0) {
		const LString *host = cvn_lstr_make_contiguous(req->hostHeader, req->pool);
		splitHostHeader(lstrView(host), req->https, state.hostName, state.hostPort);
	} else {
		state.hostName = req->requestConfig->defaultServerName;
		state.hostPort = req->requestConfig->defaultServerPort;
	}

	// sizeof of a literal includes its NUL, and the + 1 adds the value's: QUERY_STRING with "x=1"
	// takes 13 + 3 + 1 = 17 bytes. HTTPS and HTTP_CONNECTION are counted even when they are not
	// written, which just loosens the bound. A pair added to the builder must be added here as
	// well.
	unsigned int size = 4
		+ sizeof("REQUEST_URI") + fullPath.size() + 1
		+ sizeof("PATH_INFO") + state.pathWithoutBase.size() + 1
		+ sizeof("SCRIPT_NAME") + (state.underBaseUri ? baseURI.size() : 0) + 1
		+ sizeof("QUERY_STRING") + state.queryText.size() + 1
		+ sizeof("REQUEST_METHOD") + state.methodName.size() + 1
		+ sizeof("SERVER_NAME") + state.hostName.size() + 1
		+ sizeof("SERVER_PORT") + state.hostPort.size() + 1
		+ sizeof("SERVER_SOFTWARE") + req->requestConfig->serverSoftware.size() + 1
		+ sizeof("SERVER_PROTOCOL") + sizeof("HTTP/1.1")
		+ sizeof("REMOTE_ADDR") + lstrSize(state.clientAddress, state.peerAddress.size()) + 1
		+ sizeof("REMOTE_PORT") + lstrSize(state.clientPort,
			std::max<unsigned int>(state.peerPort.size(), 1)) + 1
		+ sizeof("CORVANE_CONNECT_PASSWORD") + ApplicationPool2::ApiKey::SIZE + 1
		+ sizeof("HTTPS") + sizeof("on")
		+ sizeof("HTTP_CONNECTION") + sizeof("upgrade");
	if (state.clientUser != NULL) {
		size += sizeof("REMOTE_USER") + state.clientUser->size + 1;
	}
	if (state.contentTypeHeader != NULL) {
		size += sizeof("CONTENT_TYPE") + state.contentTypeHeader->size + 1;
	}
	if (state.contentLengthHeader != NULL) {
		size += sizeof("CONTENT_LENGTH") + state.contentLengthHeader->size + 1;
	}
	HeaderTable::Iterator it(req->headers);
	while (it.current() != NULL) {
		size += 5 + it->header->key.size + it->header->val.size + 2;
		it.next();
	}
	// The builder reports a completely full buffer as cut, so the spare byte keeps an exact fit
	// from looking like an overflow.
	return size + state.decodedEnvironmentSize + 1;
}

namespace {

// Appends to a bounded buffer, cutting at its end.
struct BoundedWriter {
	char *pos;
	char *end;

	void append(const char *data, size_t size) {
		// pos never passes end: once the buffer is full, later appends copy nothing and pos stays
		// at end, which is how the builder detects a cut.
		size_t n = std::min<size_t>(size, end - pos);
		memcpy(pos, data, n);
		pos += n;
	}

	void append(const StaticString &str) {
		append(str.data(), str.size());
	}

	void append(const LString *str) {
		for (const LString::Part *part = str->head; part != NULL; part = part->next) {
			append(part->data, part->size);
		}
	}

	// The name and value with their NUL bytes.
	template<typename Value>
	void pair(const StaticString &name, const Value &value) {
		// Copies the byte after the name as its NUL, so `name` must be NUL-terminated, as a
		// literal is.
		append(name.data(), name.size() + 1);
		append(value);
		append("", 1);
	}
};

} // anonymous namespace

// `size` goes in as the buffer's capacity and comes out as the number of bytes written. False
// means that the block may be cut.
bool
Controller::constructHeaderForSessionProtocol(Request *req, char *buffer, unsigned int &size,
	const SessionProtocolWorkingState &state, const StaticString &password,
	unsigned int *passwordOffset)
{
	BoundedWriter out = { buffer + std::min<unsigned int>(4, size), buffer + size };
	out.pair("REQUEST_URI", StaticString(req->path.head->data, req->path.size));
	out.pair("PATH_INFO", state.pathWithoutBase);
	out.pair("SCRIPT_NAME", state.underBaseUri ? req->poolOptions.baseURI : StaticString());
	out.pair("QUERY_STRING", state.queryText);
	out.pair("REQUEST_METHOD", state.methodName);
	out.pair("SERVER_NAME", state.hostName);
	out.pair("SERVER_PORT", state.hostPort);
	out.pair("SERVER_SOFTWARE", req->requestConfig->serverSoftware);
	out.pair("SERVER_PROTOCOL", StaticString("HTTP/1.1"));
	// Without the front's address, the peer's when the core accepted the
	// connection itself, else none: a made-up loopback address would pass
	// checks that trust local clients.
	out.pair("REMOTE_ADDR", state.clientAddress != NULL ? lstrView(
		cvn_lstr_make_contiguous(state.clientAddress, req->pool)) : state.peerAddress);
	if (state.clientPort != NULL) {
		out.pair("REMOTE_PORT", state.clientPort);
	} else {
		out.pair("REMOTE_PORT", state.peerPort.empty() ? StaticString("0") : state.peerPort);
	}
	if (state.clientUser != NULL) {
		out.pair("REMOTE_USER", state.clientUser);
	}
	if (state.contentTypeHeader != NULL) {
		out.pair("CONTENT_TYPE", state.contentTypeHeader);
	}
	if (state.contentLengthHeader != NULL) {
		out.pair("CONTENT_LENGTH", state.contentLengthHeader);
	}
	// Taken before the pair is written: with the pair at offset 100, the 24-byte name and its NUL
	// put the password at 125.
	if (passwordOffset != NULL) {
		*passwordOffset = out.pos - buffer + sizeof("CORVANE_CONNECT_PASSWORD");
	}
	out.pair("CORVANE_CONNECT_PASSWORD", password);
	if (req->https) {
		out.pair("HTTPS", StaticString("on"));
	}
	if (req->upgraded()) {
		out.pair("HTTP_CONNECTION", StaticString("upgrade"));
	}

	HeaderTable::Iterator it(req->headers);
	while (it.current() != NULL) {
		const Header *header = it->header;
		// Moves on before the tests, so that `continue` cannot repeat the same header.
		it.next();
		// Content type and length have already gone out under their CGI names, and HTTP_CONNECTION
		// is written above for upgrades alone. The string comparison after the hash rules out a
		// collision.
		if ((header->hash == HTTP_CONTENT_TYPE.hash()
				&& cvn_lstr_cmp(&header->key, HTTP_CONTENT_TYPE))
			|| (header->hash == HTTP_CONTENT_LENGTH.hash()
				&& cvn_lstr_cmp(&header->key, HTTP_CONTENT_LENGTH))
			|| (header->hash == HTTP_CONNECTION.hash()
				&& cvn_lstr_cmp(&header->key, HTTP_CONNECTION))
			|| containsNonAlphaNumDash(header->key)
			|| isForwardingHeader(header->key))
		{
			continue;
		}
		out.append("HTTP_", 5);
		char *name = out.pos;
		out.append(&header->key);
		httpHeaderToScgiUpperCase((unsigned char *) name, out.pos - name);
		out.append("", 1);
		out.append(&header->val);
		out.append("", 1);
	}
	if (state.decodedEnvironment != NULL) {
		// Copied verbatim, so it must already consist of NAME NUL VALUE NUL pairs.
		out.append(state.decodedEnvironment, state.decodedEnvironmentSize);
	}

	unsigned int written = out.pos - buffer;
	if (written >= 4) {
		// The length leaves out its own 4 bytes: 204 bytes written give 200, stored as 00 00 00
		// C8.
		boost::uint32_t length = htonl(written - 4);
		memcpy(buffer, &length, 4);
	}
	size = written;
	return out.pos < out.end;
}

MemoryKit::mbuf
Controller::headerBufferForApp(Request *req, unsigned int size) {
	// A header too large for a pooled block gets memory from the request's pool instead. A pooled
	// block may be bigger than `size`, so the caller takes the capacity from the result.
	if (size > mbuf_pool_data_size(&ctx->mbuf_pool)) {
		return MemoryKit::mbuf((char *) cvn_pnalloc(req->pool, size), size);
	}
	return MemoryKit::mbuf_get(&ctx->mbuf_pool);
}

void
Controller::sendHeaderToAppWithSessionProtocol(Client *client, Request *req) {
	if (req->preparedHeader.initiated || claimPreparedHeader(req)) {
		finishSendingPreparedHeader(client, req);
		return;
	}
	SessionProtocolWorkingState state;
	MemoryKit::mbuf buffer = headerBufferForApp(req,
		determineMaxHeaderSizeForSessionProtocol(req, state));
	unsigned int size = buffer.size();
	bool ok = constructHeaderForSessionProtocol(req, buffer.start, size, state,
		req->session->getApiKey().toStaticString());
	buffer = MemoryKit::mbuf(buffer, 0, size);
	// The estimate covers each pair, so a cut means that the sizing and building passes no longer
	// match.
	if (!ok) {
		P_BUG("Expected ok to be true, got false");
	}
	// Must come before the std::move below, after which `buffer` may no longer hold the data.
	SKC_DEBUG3(client, "Header data: \"" << cEscapeString(redactSessionHeaderForLog(
		StaticString(buffer.start, buffer.size()), state.decodedEnvironmentSize)) << "\"");
	req->appSink.feedWithoutRefGuard(std::move(buffer));
}

} // namespace Core
