// HttpServer: request input. Routing client data by the request's state,
// the request head, fixed-length, chunked and upgraded bodies, and the
// back-pressure between the client's input and the request's body channel.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_INPUT_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_INPUT_H_

namespace ServerKit {

// Routes one input event by the state of the current request. The order of the tests matters:
// first a request that is through with its own input, then a head still being read, then a request
// that has ended, and last the kind of body.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::onClientDataReceived(Client *client,
	const MemoryKit::mbuf &buffer, int errcode)
{
	TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
	SKC_DEBUG3(client, "Event: onClientDataReceived");
	assert(client->currentRequest != NULL);
	Request *req = client->currentRequest;
	// The handlers below can end the request; this reference keeps the object valid until the
	// method returns.
	RequestRef ref(req, __FILE__, __LINE__);
	bool ended = req->ended();
	if (!ended) {
		req->lastDataReceiveTime = ev_now(this->getLoop());
	}

	// Comes before the test for an ended request, which would discard the bytes. Here they may be
	// the start of a pipelined request: the call has stopped the input, and consuming 0 leaves
	// them in the channel until handleNextRequest starts it again.
	if (detectNextRequestEarlyReadError(client, req, buffer, errcode)) {
		return Channel::Result(0, false);
	}
	if (req->httpState == Request::PARSING_HEADERS) {
		return processClientDataWhenParsingHeaders(client, req, buffer, errcode);
	}
	// The request ended before its body was read to the end. The rest is claimed and the input
	// ended, so that leftover body bytes are not parsed as a new request head.
	if (ended) {
		return Channel::Result(buffer.size(), true);
	}
	switch (req->bodyType) {
	case Request::CONTENT_LENGTH:
		return processClientDataWhenParsingBody(client, req, buffer, errcode);
	case Request::CHUNKED:
		return processClientDataWhenParsingChunkedBody(client, req, buffer, errcode);
	case Request::UPGRADE:
		return processClientDataWhenUpgraded(client, req, buffer, errcode);
	default:
		P_BUG("Invalid request body type " << (int) req->bodyType);
	}
}

// Feeds the head to the parser until that moves httpState on, then starts the request or answers
// it with an error. A started request reports just the bytes of its head as consumed: if a buffer
// of 300 bytes holds a head of 200, the result is 200, and the other 100 are left for the body or
// for the next request.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::processClientDataWhenParsingHeaders(Client *client,
	Request *req, const MemoryKit::mbuf &buffer, int errcode)
{
	(void) errcode;
	// End of input or a receive error before the head is complete: there is no request to answer,
	// so the client is disconnected without a response, whatever errcode says.
	if (buffer.empty()) {
		this->disconnect(&client);
		return Channel::Result(0, true);
	}
	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		SKC_DEBUG3(client, "Parsing " << buffer.size() << " bytes of HTTP header: \""
			<< cEscapeString(redactHeadDump(StaticString(buffer.start, buffer.size()),
				headDumpStart(req->parseContext.headerParser)))
			<< "\"");
	}

	// The parser state is set up when the first bytes of a head arrive, not when the request
	// object is handed to the client. If that fails, the input is ended here and the request goes
	// no further.
	if (req->parseContext.headerParser == NULL) {
		if (!beginRequestHead(&client, req)) {
			return Channel::Result(0, true);
		}
	}
	if (req->parseContext.headerParser->headSize == 0) {
		// The head time-out counts from its first byte.
		req->waitingForClientSince = req->lastDataReceiveTime;
	}
	// The parser object lives for this one call. What it has to remember between two events is
	// kept in req->parseContext, so a head may arrive in any number of pieces.
	size_t consumed = createRequestHeaderParser(this->ctx, req).feed(buffer);
	if (req->httpState == Request::PARSING_HEADERS) {
		return Channel::Result(buffer.size(), false);
	}

	SKC_DEBUG2(client, "New request received: #" << (totalRequestsBegun + 1));
	// Has to come before prepareChunkedBodyParsing, which sets up the body parser in the same
	// parseContext.
	releaseHeaderParserState(req);

	// A request whose head completes during shutdown is refused before onRequestBegin sees it. The
	// whole buffer is claimed, so a body or a pipelined request behind the head is dropped with
	// it.
	if (this->serverState == ParentClass::SHUTTING_DOWN
	 && shouldDisconnectClientOnShutdown(client))
	{
		if (req->httpState == Request::ERROR) {
			// An ERROR request counts as ended: endRequest would write
			// the answer but never end the request.
			req->httpState = Request::COMPLETE;
		}
		endWithErrorResponse(&client, &req, 503, "Server shutting down\n");
		return Channel::Result(buffer.size(), false);
	}

	switch (req->httpState) {
	case Request::COMPLETE:
		// Without a body, whatever the client sends next belongs to the next request. This is set
		// before onRequestBegin because that may already end the request.
		req->awaitingNextRequest = true;
		onRequestBegin(client, req);
		return Channel::Result(consumed, false);
	case Request::PARSING_BODY:
		SKC_DEBUG2(client, "Expecting a request body");
		onRequestBegin(client, req);
		return Channel::Result(consumed, false);
	case Request::PARSING_CHUNKED_BODY:
		SKC_DEBUG2(client, "Expecting a chunked request body");
		prepareChunkedBodyParsing(client, req);
		onRequestBegin(client, req);
		return Channel::Result(consumed, false);
	case Request::UPGRADED:
		if (supportsUpgrade(client, req)) {
			SKC_DEBUG2(client, "Expecting connection upgrade");
			onRequestBegin(client, req);
			return Channel::Result(consumed, false);
		} else {
			// The bytes after the head are in the protocol the client wanted to switch to, not
			// HTTP, so the input is ended instead of being read on.
			endWithErrorResponse(&client, &req, 422,
				"Connection upgrading not allowed for this request");
			return Channel::Result(0, true);
		}
	case Request::ERROR:
		// The error response is the whole answer; bodyType stays, so
		// the connection is not kept alive for a body never read.
		req->httpState = Request::COMPLETE;
		onRequestParseError(client, req);
		endWithParseErrorResponse(&client, &req);
		return Channel::Result(0, true);
	default:
		P_BUG("Invalid request HTTP state " << (int) req->httpState);
	}
}

// Passes on at most what the Content-Length still lacks. With a length of 10, 7 bytes already read
// and a buffer of 5, n is 3 and the count reaches 10; the last 2 bytes stay unconsumed for the
// next request.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::processClientDataWhenParsingBody(Client *client,
	Request *req, const MemoryKit::mbuf &buffer, int errcode)
{
	if (buffer.empty()) {
		if (errcode != 0) {
			logBodyReceiveError(client, errcode);
			return feedBodyChannelError(client, req, errcode);
		}
		SKC_DEBUG(client, "Client sent EOF before finishing response body: "
			<< req->bodyAlreadyRead << " bytes already read, "
			<< req->aux.bodyInfo.contentLength << " bytes expected");
		return feedBodyChannelError(client, req, ERR_EARLY_END_OF_STREAM);
	}

	if (!req->bodyChannel.acceptingInput()) {
		return waitForBodyChannel(client, req, 0);
	}
	assert(req->aux.bodyInfo.contentLength > 0);
	boost::uint64_t maxRemaining = req->aux.bodyInfo.contentLength - req->bodyAlreadyRead;
	// A fully read body does not come back here: either awaitingNextRequest diverts the next
	// event, or the input has been stopped or ended.
	assert(maxRemaining > 0);
	// The minimum is taken in 64 bits and narrowed afterwards, when it cannot exceed the buffer's
	// size. Narrowing first would turn 4294967297 remaining bytes into 1.
	unsigned int n = (unsigned int) std::min<boost::uint64_t>(buffer.size(), maxRemaining);
	// Counted before the feed, since the consumer may end the request from within it and the body
	// must then already show as read.
	req->bodyAlreadyRead += n;
	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		SKC_DEBUG3(client, "Event comes with " << buffer.size()
			<< " bytes of fixed-length HTTP request body: \""
			<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"");
		SKC_DEBUG3(client, "Request body: " << req->bodyAlreadyRead << " of "
			<< req->aux.bodyInfo.contentLength << " bytes already read");
	}

	req->bodyChannel.feed(MemoryKit::mbuf(buffer, 0, n));
	if (req->ended()) {
		// A consumer that answered on the last body byte leaves a
		// connection that may be kept alive: what the client sends next
		// (a pipelined request, or its end of input) belongs to the next
		// request and must not be discarded here.
		if (req->bodyFullyRead()) {
			req->awaitingNextRequest = true;
		}
		return Channel::Result(n, false);
	}
	// The n bytes have been handed over, but the channel is busy with them. If they were the last,
	// bodyChannelConsumed feeds the end of the body later.
	if (!req->bodyChannel.acceptingInput()) {
		return waitForBodyChannel(client, req, n);
	}
	if (req->bodyFullyRead()) {
		SKC_DEBUG2(client, "End of request body reached");
		// Set before the end is fed, as the consumer may finish the request in that call. The
		// empty buffer is what marks the end of the body.
		req->awaitingNextRequest = true;
		req->bodyChannel.feed(MemoryKit::mbuf());
	}
	return Channel::Result(n, false);
}

// Handles one parser event per call; bytes behind it are left unconsumed and come back with a
// later call. When dechunking, the consumer gets the bare data, otherwise the coding as received:
// for a 5-byte chunk "hello" that is either those 5 bytes or the size line and line ends as well.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::processClientDataWhenParsingChunkedBody(
	Client *client, Request *req, const MemoryKit::mbuf &buffer, int errcode)
{
	if (buffer.empty()) {
		if (errcode != 0) {
			logBodyReceiveError(client, errcode);
			return feedBodyChannelError(client, req, errcode);
		}
		SKC_DEBUG2(client, "Request body receive error: unexpected end of "
			"chunked stream (errno=" << errcode << ")");
		return feedBodyChannelError(client, req, ERR_EARLY_END_OF_STREAM);
	}

	if (!req->bodyChannel.acceptingInput()) {
		return waitForBodyChannel(client, req, 0);
	}
	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		SKC_DEBUG3(client, "Event comes with " << buffer.size()
			<< " bytes of chunked HTTP request body: \""
			<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"");
	}

	HttpChunkedEvent event(createChunkedBodyParser(req).feed(buffer));
	// Counts the bytes of the chunked coding, size lines included, not just the data they carry.
	req->bodyAlreadyRead += event.consumed;
	bool dechunk = shouldAutoDechunkBody(client, req);
	MemoryKit::mbuf raw(buffer, 0, event.consumed);

	switch (event.type) {
	case HttpChunkedEvent::NONE:
		assert(!event.end);
		// The parser moved on without yielding data. The raw coding still has to be passed on, but
		// not when nothing was consumed: an empty buffer would tell the consumer that the body has
		// ended.
		if (!dechunk && event.consumed > 0) {
			req->bodyChannel.feed(raw);
		}
		return Channel::Result(event.consumed, false);
	case HttpChunkedEvent::DATA:
		assert(!event.end);
		if (dechunk) {
			req->bodyChannel.feed(event.data);
		} else {
			req->bodyChannel.feed(raw);
		}
		return Channel::Result(event.consumed, false);
	case HttpChunkedEvent::TRAILER:
		// Dropped in both modes: the raw coding goes on without it.
		assert(!event.end);
		return Channel::Result(event.consumed, false);
	case HttpChunkedEvent::END:
		assert(event.end);
		// Both flags are set before the feeds below, because the consumer may end the request
		// during them.
		req->awaitingNextRequest = true;
		req->aux.bodyInfo.endChunkReached = true;
		if (dechunk) {
			req->bodyChannel.feed(MemoryKit::mbuf());
		} else {
			req->bodyChannel.feed(raw);
			// The raw bytes of the last chunk went first; the end of the body must follow as a
			// feed of its own. The consumer may by now have ended the request or be busy, in which
			// case the end is fed from bodyChannelConsumed.
			if (!req->ended()) {
				if (req->bodyChannel.acceptingInput()) {
					req->bodyChannel.feed(MemoryKit::mbuf());
				} else if (req->bodyChannel.mayAcceptInputLater()) {
					client->input.stop();
					req->bodyChannel.consumedCallback = onRequestBodyChannelConsumed;
				}
			}
		}
		return Channel::Result(event.consumed, false);
	case HttpChunkedEvent::ERROR:
		assert(event.end);
		// After malformed chunking nobody can tell where the next request would begin, so nothing
		// more is read and the connection is not kept alive.
		client->input.stop();
		req->wantKeepAlive = false;
		req->bodyChannel.feedError(event.errcode);
		return Channel::Result(event.consumed, true);
	default:
		P_BUG("Unknown HttpChunkedEvent type " << (int) event.type);
	}
}

// An upgraded connection has no body length: the buffer is passed on whole, and just the client's
// end of input ends the body. Hence awaitingNextRequest is not set here.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::processClientDataWhenUpgraded(Client *client,
	Request *req, const MemoryKit::mbuf &buffer, int errcode)
{
	if (buffer.empty()) {
		if (errcode != 0) {
			logBodyReceiveError(client, errcode);
			return feedBodyChannelError(client, req, errcode);
		}
		SKC_DEBUG2(client, "End of request body reached");
		if (req->bodyChannel.acceptingInput()) {
			req->bodyChannel.feed(MemoryKit::mbuf());
			return Channel::Result(0, true);
		} else if (req->bodyChannel.mayAcceptInputLater()) {
			SKC_DEBUG3(client, "BodyChannel currently busy; will feed end of "
				"request body to bodyChannel later");
			// The end of input is held back while the channel is busy. The result of -1 leaves the
			// event unacknowledged until bodyChannelConsumed calls consumed on the client's input.
			req->bodyChannel.consumedCallback = onRequestBodyChannelConsumed_onBodyEof;
			return Channel::Result(-1, false);
		} else {
			SKC_DEBUG3(client, "BodyChannel already ended");
			return Channel::Result(0, true);
		}
	}

	if (!req->bodyChannel.acceptingInput()) {
		return waitForBodyChannel(client, req, 0);
	}
	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		SKC_DEBUG3(client, "Event comes with " << buffer.size()
			<< " bytes of upgraded HTTP request body: \""
			<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"");
	}
	req->bodyAlreadyRead += buffer.size();
	req->bodyChannel.feed(buffer);
	if (req->ended() || req->bodyChannel.acceptingInput()) {
		return Channel::Result(buffer.size(), false);
	}
	return waitForBodyChannel(client, req, buffer.size());
}

// Call once per chunked body, before its first bytes are fed: the parsers created afterwards
// continue from the state initialized here.
template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::prepareChunkedBodyParsing(Client *client,
	Request *req)
{
	(void) client;
	if (req->bodyType != Request::CHUNKED) {
		P_BUG("Expected req->bodyType to be 4, got " << (int) req->bodyType);
	}
	createChunkedBodyParser(req).initialize();
}

// Makes a short-lived parser around the state stored in the request, so a new one for each buffer
// picks up where the last one stopped.
template<typename DerivedServer, typename Client>
HttpChunkedBodyParser
HttpServer<DerivedServer, Client>::createChunkedBodyParser(Request *req) {
	return HttpChunkedBodyParser(&req->parseContext.chunkedBodyParser,
		formatChunkedBodyParserLoggingPrefix, req);
}

template<typename DerivedServer, typename Client>
unsigned int
HttpServer<DerivedServer, Client>::formatChunkedBodyParserLoggingPrefix(char *buf,
	unsigned int bufsize, void *userData)
{
	Request *req = static_cast<Request *>(userData);
	return snprintf(buf, bufsize, "[Client %u] ChunkedBodyParser: ",
		static_cast<Client *>(req->client)->number);
}

// Reports a receive error or an early end to the body's consumer. A channel that accepts input
// gets it at once. For a busy one it is kept in pendingBodyError, with the event left open by -1,
// until bodyChannelConsumed delivers it. A channel that has ended no longer cares, and the error
// is dropped.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::feedBodyChannelError(Client *client, Request *req,
	int errcode)
{
	if (req->bodyChannel.acceptingInput()) {
		req->bodyChannel.feedError(errcode);
		return Channel::Result(0, true);
	} else if (req->bodyChannel.mayAcceptInputLater()) {
		SKC_DEBUG3(client, "BodyChannel currently busy; will feed error to bodyChannel later");
		req->bodyChannel.consumedCallback = onRequestBodyChannelConsumed_onBodyError;
		req->pendingBodyError = errcode;
		return Channel::Result(-1, false);
	} else {
		SKC_DEBUG3(client, "BodyChannel already ended");
		return Channel::Result(0, true);
	}
}

// A static callback, so the request is found through the channel's hooks, and the client and
// server through the request.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::onRequestBodyChannelData(Channel *channel,
	const MemoryKit::mbuf &buffer, int errcode)
{
	Request *req = static_cast<Request *>(channel->hooks->userData);
	Client *client = static_cast<Client *>(req->client);
	HttpServer *server = serverOf(req);
	return server->onRequestBody(client, req, buffer, errcode);
}

// This implementation drops the body's data and disconnects the client when the body ends or
// fails. A server that wants request bodies has to supply its own.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::onRequestBody(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	(void) req;
	if (errcode != 0 || buffer.empty()) {
		this->disconnect(&client);
	}
	return Channel::Result(buffer.size(), false);
}

// Runs when a busy body channel has used up its data, and does what was put off meanwhile. The
// action tells which: resuming the client's input, or delivering an end or an error that was held
// back.
template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::bodyChannelConsumed(Channel *channel,
	const char *event, BodyChannelConsumedAction action)
{
	Request *req = static_cast<Request *>(channel->hooks->userData);
	Client *client = static_cast<Client *>(req->client);
	HttpServer *server = serverOf(req);
	TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
	SKH_LOG(server, ::LoggingKit::DEBUG3, client, event);
	// Cleared first, because the steps below can lead to another feed that finds the channel busy
	// and sets a callback again.
	channel->consumedCallback = NULL;

	if (action == RESUME_INPUT) {
		if (channel->acceptingInput()) {
			// With the body complete, just its end is still owed. The input stays stopped, since
			// further bytes belong to the next request.
			if (req->bodyFullyRead()) {
				channel->feed(MemoryKit::mbuf());
			} else {
				// The wait for the client starts anew here, so the time the consumer took is not
				// counted against the client.
				req->waitingForClientSince = ev_now(server->getLoop());
				client->input.start();
			}
		}
		return;
	}

	// Acknowledging may end the request; the channel is tested again.
	RequestRef ref(req, __FILE__, __LINE__);
	// Closes the event that was answered with -1: no bytes consumed, input ended, as in the direct
	// case.
	client->input.consumed(0, true);
	if (!req->ended() && channel->acceptingInput()) {
		if (action == FEED_HELD_EOF) {
			channel->feed(MemoryKit::mbuf());
		} else {
			channel->feedError(req->pendingBodyError);
		}
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::logBodyReceiveError(Client *client, int errcode) {
	SKC_DEBUG2(client, "Request body receive error: " << getErrorDesc(errcode)
		<< " (errno=" << errcode << ")");
}

// Applies back-pressure: the client's input stops until bodyChannelConsumed starts it again. The
// caller passes what it has used of the buffer, 0 if the channel was busy beforehand or the fed
// size if that feed made it busy. If the channel will not accept input again, the client's input
// is ended instead, as waiting would have no end.
template<typename DerivedServer, typename Client>
Channel::Result
HttpServer<DerivedServer, Client>::waitForBodyChannel(Client *client, Request *req,
	int consumed)
{
	if (req->bodyChannel.mayAcceptInputLater()) {
		client->input.stop();
		req->bodyChannel.consumedCallback = onRequestBodyChannelConsumed;
		return Channel::Result(consumed, false);
	} else {
		return Channel::Result(consumed, true);
	}
}

} // namespace ServerKit

#endif
