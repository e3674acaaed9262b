// Core::Controller: reading the application's response from the session
// socket, parsing its head and relaying its body to the client by body
// type (fixed length, chunked, until end of stream, upgraded).
#include "Core/Controller/Controller.h"

#include <cerrno>
#include <cstdio>
#include <LoggingKit/Logging.h>
#include <ServerKit/Errors.h>
#include <ServerKit/HttpHeadDump.h>
#include <ServerKit/HttpHeaderNames.h>
#include <ServerKit/HttpHeaderParser.h>
#include <StrIntTools/StrIntUtils.h>

namespace Core {

using namespace std;
using namespace ServerKit;

typedef HttpHeaderParser<AppResponse, HttpParseResponse> AppResponseHeaderParser;

namespace {

AppResponseHeaderParser
createAppResponseHeaderParser(Context *context, Request *req) {
	return AppResponseHeaderParser(context, req->appResponse.parseContext.headerParser,
		&req->appResponse, req->pool, req->method);
}

// The body has ended exactly at the end of what the application sent:
// anything after it would otherwise be read as the next response.
bool
endsAtBufferEnd(const MemoryKit::mbuf &buffer, size_t used) {
	return used == buffer.size();
}

} // namespace

// Reading waits until the socket is readable. The request went out just
// now, so a read at once would nearly always find nothing; and when the
// application is quick enough for it to succeed, the response, the session
// close and the next waiter's request on the same process would all run
// nested in this call, again and again, while the other processes'
// responses wait in the loop.
void
Controller::startReadingAppOutput(Client *client, Request *req) {
	(void) client;
	req->appSource.dataCallback = _onAppSourceData;
	req->appSource.startReadingInNextTick();
}

void
Controller::reinitializeAppResponse(Client *client, Request *req) {
	(void) client;
	AppResponse *resp = &req->appResponse;
	deinitializeAppResponse(client, req);
	resp->httpMajor = 1;
	resp->httpMinor = 0;
	resp->httpState = AppResponse::PARSING_HEADERS;
	resp->wantKeepAlive = false;
	resp->bodyType = AppResponse::NO_BODY;
	resp->statusCode = 0;
	resp->aux.bodyInfo.contentLength = 0;
	resp->bodyAlreadyRead = 0;
	resp->dateHeader = NULL;
	resp->setCookie = NULL;
	resp->cacheControlHeader = NULL;
	resp->expiresHeader = NULL;
	resp->lastModifiedHeader = NULL;
	resp->cachedHeaderBuffers = NULL;
	resp->cachedHeaderBufferCount = 0;
	HttpHeaderParserState *state = getHeaderParserStatePool().construct();
	if (state == NULL) {
		throw std::bad_alloc();
	}
	headerParserStatesInUse++;
	resp->parseContext.headerParser = state;
	req->appResponseInitialized = true;
	createAppResponseHeaderParser(ctx, req).initialize();
}

// Gives the head parser state back and drops the header references.
void
Controller::deinitializeAppResponse(Client *client, Request *req) {
	(void) client;
	AppResponse *resp = &req->appResponse;
	if (!req->appResponseInitialized) {
		return;
	}
	if (resp->httpState == AppResponse::PARSING_HEADERS
		&& resp->parseContext.headerParser != NULL)
	{
		resp->parseContext.headerParser->releaseCurrentHeader();
		getHeaderParserStatePool().destroy(resp->parseContext.headerParser);
		headerParserStatesInUse--;
	}
	resp->parseContext.headerParser = NULL;
	releaseHeaders(resp->headers);
	releaseHeaders(resp->secureHeaders);
	if (resp->setCookie != NULL) {
		cvn_lstr_deinit(resp->setCookie);
		resp->setCookie = NULL;
	}
	cvn_lstr_deinit(&resp->cachedBody);
	req->appResponseInitialized = false;
}

Channel::Result
Controller::_onAppSourceData(Channel *channel, const MemoryKit::mbuf &buffer, int errcode) {
	Request *req = static_cast<Request *>(channel->hooks->userData);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	return self->onAppSourceData(client, req, buffer, errcode);
}

namespace {

bool
isEndOfStream(const MemoryKit::mbuf &buffer, int errcode) {
	return buffer.empty() && (errcode == 0 || errcode == ECONNRESET);
}

// HTTP forbids Content-Length and Transfer-Encoding on these answers
// (a 304's still describe the resource, and stay); the head parser has
// made them bodiless already.
bool
statusForbidsBodyFraming(unsigned int statusCode) {
	return statusCode < 200 || statusCode == 204;
}

} // namespace

Channel::Result
Controller::onAppSourceData(Client *client, Request *req, const MemoryKit::mbuf &buffer,
	int errcode)
{
	AppResponse *resp = &req->appResponse;
	SKC_DEBUG3(client, "Event: onAppSourceData");
	if (req->ended()) {
		// Whatever comes after the request has ended belongs to nobody.
		return Channel::Result(buffer.size(), true);
	}

	switch (resp->httpState) {
	case AppResponse::PARSING_HEADERS:
		return onAppResponseHeadData(client, req, buffer, errcode);
	case AppResponse::PARSING_BODY_WITH_LENGTH:
		return onAppResponseFixedBodyData(client, req, buffer, errcode);
	case AppResponse::PARSING_CHUNKED_BODY:
		return onAppResponseChunkedBodyData(client, req, buffer, errcode);
	case AppResponse::PARSING_BODY_UNTIL_EOF:
	case AppResponse::UPGRADED:
		return onAppResponseStreamData(client, req, buffer, errcode);
	default:
		P_BUG("Invalid response HTTP state " << (int) resp->httpState);
		return Channel::Result(0, true);
	}
}

Channel::Result
Controller::onAppResponseHeadData(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	AppResponse *resp = &req->appResponse;
	if (buffer.empty()) {
		if (mayResendOnNewConnection(req, errcode)) {
			resendOnNewConnectionLater(client, req);
		} else if (isEndOfStream(buffer, errcode)) {
			SKC_DEBUG(client, "Application sent EOF before finishing response headers");
			endRequestWithAppSocketIncompleteResponse(&client, &req);
		} else {
			SKC_DEBUG(client, "Application socket read error occurred before finishing "
				"response headers");
			endRequestWithAppSocketReadError(&client, &req, errcode);
		}
		return Channel::Result(0, true);
	}

	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		SKC_DEBUG3(client, "Processing " << buffer.size() << " bytes of application data: \""
			<< cEscapeString(redactHeadDump(StaticString(buffer.start, buffer.size()),
				headDumpStart(req->appResponse.parseContext.headerParser)))
			<< "\"");
	}
	size_t consumed = createAppResponseHeaderParser(ctx, req).feed(buffer);
	if (resp->httpState == AppResponse::PARSING_HEADERS) {
		return Channel::Result(buffer.size(), false);
	}

	SKC_DEBUG2(client, "Application response headers received");
	resp->parseContext.headerParser->releaseCurrentHeader();
	getHeaderParserStatePool().destroy(resp->parseContext.headerParser);
	headerParserStatesInUse--;
	resp->parseContext.headerParser = NULL;

	if (resp->httpState != AppResponse::ERROR
		&& (resp->statusCode < 100 || resp->statusCode > 599))
	{
		// No client could act on it, and a relayed head would make up a
		// status line for it.
		SKC_WARN(client, "Application " << req->poolOptions.getAppGroupName()
			<< " (process " << req->session->getPid() << ") sent the invalid HTTP status code "
			<< resp->statusCode << "; sending 502 response");
		endRequestAsBadGateway(&client, &req);
		return Channel::Result(0, true);
	}
	if (resp->httpState != AppResponse::ERROR && resp->statusCode == 101
		&& !req->upgraded())
	{
		// Nothing on the client's side would take the other protocol.
		SKC_LOG(::LoggingKit::ERROR, client, "Application sent a 101 response to a request that did not "
			"ask to upgrade");
		endRequestAsBadGateway(&client, &req);
		return Channel::Result(0, true);
	}

	switch (resp->httpState) {
	case AppResponse::COMPLETE:
		req->appSource.stop();
		if (!endsAtBufferEnd(buffer, consumed)) {
			resp->wantKeepAlive = false;
		}
		onAppResponseBegin(client, req, MemoryKit::mbuf(), true);
		return Channel::Result(consumed, false);
	case AppResponse::PARSING_BODY_WITH_LENGTH: {
		SKC_DEBUG2(client, "Expecting an app response body with fixed length");
		MemoryKit::mbuf bodyStart = bodyBytesAfterHead(req, buffer, consumed);
		bool inFull = resp->bodyAlreadyRead + bodyStart.size()
			>= resp->aux.bodyInfo.contentLength;
		if (inFull && !endsAtBufferEnd(buffer, consumed + bodyStart.size())) {
			// Bytes past the announced length: the connection cannot be reused.
			resp->wantKeepAlive = false;
		}
		unsigned int sent = onAppResponseBegin(client, req, bodyStart, inFull);
		if (sent == 0) {
			return Channel::Result(consumed, false);
		}
		return onAppResponseBodySentWithHead(client, req, buffer, consumed, sent);
	}
	case AppResponse::PARSING_CHUNKED_BODY:
		SKC_DEBUG2(client, "Expecting a chunked app response body");
		prepareAppResponseChunkedBodyParsing(client, req);
		onAppResponseBegin(client, req);
		return Channel::Result(consumed, false);
	case AppResponse::PARSING_BODY_UNTIL_EOF:
		SKC_DEBUG2(client, "Expecting app response body until end of stream");
		req->wantKeepAlive = false;
		onAppResponseBegin(client, req);
		return Channel::Result(consumed, false);
	case AppResponse::UPGRADED:
		SKC_DEBUG2(client, "Application upgraded connection");
		req->wantKeepAlive = false;
		onAppResponseBegin(client, req);
		return Channel::Result(consumed, false);
	case AppResponse::ONEHUNDRED_CONTINUE:
		SKC_DEBUG2(client, "Application sent 100-Continue status");
		onAppResponse100Continue(client, req);
		return Channel::Result(consumed, false);
	case AppResponse::ERROR:
		SKC_LOG(::LoggingKit::ERROR, client, "Error parsing application response header: "
			<< ServerKit::getErrorDesc(resp->aux.parseError));
		endRequestAsBadGateway(&client, &req);
		return Channel::Result(0, true);
	default:
		P_BUG("Invalid response HTTP state " << (int) resp->httpState);
		return Channel::Result(0, true);
	}
}

MemoryKit::mbuf
Controller::bodyBytesAfterHead(Request *req, const MemoryKit::mbuf &buffer,
	size_t consumed) const
{
	const AppResponse *resp = &req->appResponse;
	boost::uint64_t n = std::min<boost::uint64_t>(buffer.size() - consumed,
		resp->aux.bodyInfo.contentLength - resp->bodyAlreadyRead);
	if (n == 0) {
		return MemoryKit::mbuf();
	}
	return MemoryKit::mbuf(buffer, (unsigned int) consumed, (unsigned int) n);
}

Channel::Result
Controller::onAppResponseBodySentWithHead(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, size_t consumed, unsigned int sent)
{
	AppResponse *resp = &req->appResponse;
	boost::uint64_t contentLength = resp->aux.bodyInfo.contentLength;
	resp->bodyAlreadyRead += sent;
	SKC_DEBUG3(client, "Application response body: " << resp->bodyAlreadyRead << " of "
		<< contentLength << " bytes already read (sent with the headers)");
	// Bytes past the announced length were seen before the head went out
	// (onAppResponseHeadData).
	markResponsePartForTurboCaching(client, req,
		MemoryKit::mbuf(buffer, (unsigned int) consumed, sent));
	endOrThrottleAfterFixedBodyPiece(client, req);
	return Channel::Result(consumed + sent, false);
}

void
Controller::endOrThrottleAfterFixedBodyPiece(Client *client, Request *req) {
	if (req->ended()) {
		return;
	}
	const AppResponse *resp = &req->appResponse;
	if (resp->bodyAlreadyRead >= resp->aux.bodyInfo.contentLength) {
		SKC_DEBUG2(client, "End of application response body reached");
		handleAppResponseBodyEnd(client, req);
		endRequest(&client, &req);
	} else {
		maybeThrottleAppSource(client, req);
	}
}

Channel::Result
Controller::onAppResponseFixedBodyData(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	AppResponse *resp = &req->appResponse;
	boost::uint64_t contentLength = resp->aux.bodyInfo.contentLength;
	if (buffer.empty()) {
		if (!isEndOfStream(buffer, errcode)) {
			endRequestWithAppSocketReadError(&client, &req, errcode);
		} else if (resp->bodyAlreadyRead >= contentLength) {
			SKC_DEBUG2(client, "Application sent EOF");
			handleAppResponseBodyEnd(client, req);
			endRequest(&client, &req);
		} else {
			SKC_WARN(client, "Application sent EOF before finishing response body: "
				<< resp->bodyAlreadyRead << " bytes already read, "
				<< contentLength << " bytes expected");
			endRequestWithAppSocketIncompleteResponse(&client, &req);
		}
		return Channel::Result(0, true);
	}

	boost::uint64_t n = std::min<boost::uint64_t>(buffer.size(),
		contentLength - resp->bodyAlreadyRead);
	resp->bodyAlreadyRead += n;
	SKC_DEBUG3(client, "Application response body: " << resp->bodyAlreadyRead << " of "
		<< contentLength << " bytes already read");
	if (n == 0) {
		// Bytes past the announced length: the connection cannot be reused.
		SKC_DEBUG2(client, "End of application response body reached");
		resp->wantKeepAlive = false;
		handleAppResponseBodyEnd(client, req);
		endRequest(&client, &req);
		return Channel::Result(0, true);
	}
	bool complete = resp->bodyAlreadyRead >= contentLength;
	if (complete && n < buffer.size()) {
		resp->wantKeepAlive = false;
	}
	if (complete) {
		// As in onAppResponseBegin: the process gets its next request
		// before the client gets the last bytes of this one.
		keepAliveAppConnection(client, req);
	}
	writeResponseAndMarkForTurboCaching(client, req, MemoryKit::mbuf(buffer, 0, n));
	endOrThrottleAfterFixedBodyPiece(client, req);
	return Channel::Result(n, false);
}

Channel::Result
Controller::onAppResponseChunkedBodyData(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	AppResponse *resp = &req->appResponse;
	if (buffer.empty()) {
		if (isEndOfStream(buffer, errcode)) {
			disconnectWithError(&client, "error parsing app response chunked encoding: "
				"unexpected end-of-stream", LoggingKit::WARN);
			return Channel::Result(0, false);
		}
		endRequestWithAppSocketReadError(&client, &req, errcode);
		return Channel::Result(0, true);
	}

	SKC_DEBUG3(client, "Processing " << buffer.size() << " bytes of application data: \""
		<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"");
	HttpChunkedEvent event(createAppResponseChunkedBodyParser(req).feed(buffer));
	resp->bodyAlreadyRead += event.consumed;
	MemoryKit::mbuf raw(buffer, 0, event.consumed);

	if (event.type == HttpChunkedEvent::ERROR) {
		disconnectWithError(&client, string("error parsing app response chunked encoding: ")
			+ ServerKit::getErrorDesc(event.errcode), LoggingKit::WARN);
		return Channel::Result(event.consumed, true);
	}
	if (event.type == HttpChunkedEvent::END) {
		SKC_DEBUG2(client, "End of application response body reached");
		resp->aux.bodyInfo.endChunkReached = true;
		if (!endsAtBufferEnd(buffer, event.consumed)) {
			resp->wantKeepAlive = false;
		}
		handleAppResponseBodyEnd(client, req);
		if (!req->dechunkResponse) {
			writeResponse(client, raw);
		}
		if (!req->ended()) {
			endRequest(&client, &req);
		}
		return Channel::Result(event.consumed, true);
	}
	if (event.type == HttpChunkedEvent::TRAILER) {
		// Dropped: what the client gets is still a whole chunked body.
		return Channel::Result(event.consumed, false);
	}

	if (req->dechunkResponse) {
		if (event.type == HttpChunkedEvent::DATA) {
			writeResponseAndMarkForTurboCaching(client, req, event.data);
			maybeThrottleAppSource(client, req);
		}
	} else {
		if (event.consumed > 0) {
			writeResponse(client, raw);
		}
		if (event.type == HttpChunkedEvent::DATA && !req->ended()) {
			markResponsePartForTurboCaching(client, req, event.data);
		}
		maybeThrottleAppSource(client, req);
	}
	return Channel::Result(event.consumed, false);
}

Channel::Result
Controller::onAppResponseStreamData(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	AppResponse *resp = &req->appResponse;
	if (!buffer.empty()) {
		resp->bodyAlreadyRead += buffer.size();
		writeResponseAndMarkForTurboCaching(client, req, buffer);
		maybeThrottleAppSource(client, req);
		return Channel::Result(buffer.size(), false);
	}
	if (errcode != 0) {
		// A reset cuts the body: it must not look complete. The session
		// is closed as failed when the request lets it go.
		endRequestWithAppSocketReadError(&client, &req, errcode);
		return Channel::Result(0, true);
	}
	SKC_DEBUG2(client, "Application sent EOF");
	SKC_DEBUG2(client, "Not keep-aliving application session connection");
	resp->aux.bodyInfo.endReached = true;
	req->session->close(true, false);
	endRequest(&client, &req);
	return Channel::Result(0, false);
}

unsigned int
Controller::onAppResponseBegin(Client *client, Request *req,
	const MemoryKit::mbuf &bodyStart, bool answeredInFull)
{
	AppResponse *resp = &req->appResponse;
	bool oobw = resp->secureHeaders.lookup(CORVANE_REQUEST_OOB_WORK) != NULL;
	resp->dateHeader = resp->headers.lookup(HTTP_DATE);
	takeAppResponseSetCookie(req);

	// Both are about the connection to the application, not the client's.
	resp->headers.erase(HTTP_CONNECTION);
	resp->headers.erase(HTTP_KEEP_ALIVE);
	resp->headers.erase(HTTP_STATUS);
	bool forbidsFraming = statusForbidsBodyFraming(resp->statusCode);
	if (resp->bodyType == AppResponse::CONTENT_LENGTH || forbidsFraming) {
		resp->headers.erase(HTTP_CONTENT_LENGTH);
	}
	if (forbidsFraming) {
		resp->headers.erase(HTTP_TRANSFER_ENCODING);
	}
	if (resp->bodyType == AppResponse::CHUNKED) {
		resp->headers.erase(HTTP_TRANSFER_ENCODING);
		if (req->dechunkResponse) {
			req->wantKeepAlive = false;
		}
	}
	if (resp->headers.lookup(ServerKit::HTTP_X_SENDFILE) != NULL
		|| resp->headers.lookup(ServerKit::HTTP_X_ACCEL_REDIRECT) != NULL)
	{
		req->wantKeepAlive = false;
	}
	if (req->httpMajor == 1 && req->httpMinor == 0
		&& resp->bodyType == AppResponse::CHUNKED)
	{
		// An HTTP/1.0 client knows no chunked framing: it gets the body
		// decoded and the connection close ends it.
		req->dechunkResponse = true;
		req->wantKeepAlive = false;
	}
	prepareAppResponseCaching(client, req);
	if (oobw) {
		SKC_DEBUG2(client, "Response with OOBW detected");
		if (req->session != NULL) {
			req->session->requestOOBW();
		}
	}

	if (answeredInFull && !req->stickySession) {
		// (A sticky session's cookie is taken from the session as the head
		// is built: that connection goes back after the head.)
		keepAliveAppConnection(client, req);
	}
	unsigned int bodySent = sendAppResponseHeader(client, req, bodyStart);
	if (!req->ended() && resp->upgraded()) {
		startUpgradedBodyForwarding(client, req);
	}
	if (!req->ended() && !resp->hasBody() && !resp->upgraded()) {
		handleAppResponseBodyEnd(client, req);
		endRequest(&client, &req);
	}
	return bodySent;
}

// Moves the joined Set-Cookie values out of the table, which is left
// without the header; the head is given them back line by line.
void
Controller::takeAppResponseSetCookie(Request *req) {
	AppResponse *resp = &req->appResponse;
	LString *value = resp->headers.lookup(ServerKit::HTTP_SET_COOKIE);
	if (value == NULL) {
		resp->setCookie = NULL;
		return;
	}
	LString *moved = (LString *) cvn_palloc(req->pool, sizeof(LString));
	cvn_lstr_init(moved);
	cvn_lstr_move_and_append(value, req->pool, moved);
	if (value->size != 0) {
		P_BUG("Set-Cookie header value is not empty after moving it");
	}
	cvn_lstr_append(value, req->pool, "x", 1);
	resp->headers.erase(ServerKit::HTTP_SET_COOKIE);
	resp->setCookie = moved;
}

// Writes the head straight to the socket when nothing is queued before
// it (a buffered 100 Continue must not be overtaken), else through the
// output channel. Body bytes go along only in the direct write, and only
// once the whole head is out; returns how many did.
unsigned int
Controller::sendAppResponseHeader(Client *client, Request *req,
	const MemoryKit::mbuf &bodyStart)
{
	if (client->output.getTotalBytesBuffered() > 0) {
		sendResponseHeaderWithBuffering(client, req, 0);
		return 0;
	}
	ssize_t bytesWritten = 0;
	unsigned int headSize;
	if (sendResponseHeaderWithWritev(client, req, bodyStart, bytesWritten, headSize)) {
		return (unsigned int) (bytesWritten - headSize);
	}
	if (bytesWritten >= 0) {
		sendResponseHeaderWithBuffering(client, req, bytesWritten);
	} else if (errno == EAGAIN) {
		sendResponseHeaderWithBuffering(client, req, 0);
	} else {
		int e = errno;
		disconnectWithClientSocketWriteError(&client, e);
	}
	return 0;
}

void
Controller::onAppResponse100Continue(Client *client, Request *req) {
	// One interim response at most reaches the client.
	if (!req->strip100Continue && !req->sent100Continue) {
		write100Continue(client, req);
	}
	if (!req->ended()) {
		reinitializeAppResponse(client, req);
		req->responseBegun = false;
	}
}

void
Controller::prepareAppResponseChunkedBodyParsing(Client *client, Request *req) {
	(void) client;
	if (req->appResponse.bodyType != AppResponse::CHUNKED) {
		P_BUG("Expected the application response body type to be CHUNKED");
	}
	createAppResponseChunkedBodyParser(req).initialize();
}

HttpChunkedBodyParser
Controller::createAppResponseChunkedBodyParser(Request *req) {
	return HttpChunkedBodyParser(&req->appResponse.parseContext.chunkedBodyParser,
		formatAppResponseChunkedBodyParserLoggingPrefix, req);
}

unsigned int
Controller::formatAppResponseChunkedBodyParserLoggingPrefix(char *buf, unsigned int size,
	void *userData)
{
	Request *req = static_cast<Request *>(userData);
	int len = snprintf(buf, size, "[Client %u] ChunkedBodyParser: ",
		static_cast<Client *>(req->client)->number);
	if (len < 0) {
		return 0;
	}
	return std::min<unsigned int>(len, size > 0 ? size - 1 : 0);
}

} // namespace Core
