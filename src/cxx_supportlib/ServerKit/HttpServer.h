// The HTTP/1.x server of one event-loop thread: turns each connected client
// of the base server into a sequence of requests (keep-alive and pipelining
// included), hands each request and its body to the derived server through
// virtual hooks and a body channel, writes simple and error responses, and
// reports its state as JSON.
//
// A concrete server derives from HttpServer<DerivedServer, Client>, where
// Client derives from BaseHttpClient<Request> (HttpClient is the ready-made
// one), and overrides the hooks it needs; hooks marked "call base" in the
// comments must run the base version. Everything runs on the context's loop
// thread without locks, except the request reference counts (refRequest,
// unrefRequest, HttpRequestRef), which any thread may use.
//
// Ownership: the client's `currentRequest` owns one reference on the
// request; every other holder takes its own. A request holds one reference
// on its client until its own count reaches zero. Ended requests that are
// still referenced linger on their client; at zero they return to the
// bounded request freelist (or are destroyed), always on the loop thread.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_H_

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <boost/bind/bind.hpp>
#include <boost/cstdint.hpp>
#include <boost/pool/object_pool.hpp>
#include <ev.h>
#include <llhttp.h>
#include <json/json.h>
#include <LoggingKit/Logging.h>
#include <MemoryKit/mbuf.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils/JsonUtils.h>
#include <Utils/SpeedMeter.h>
#include <qel/tracable_exception.h>
#include <ServerKit/Channel.h>
#include <ServerKit/Errors.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/Hooks.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/HttpClient.h>
#include <ServerKit/HttpHeadDump.h>
#include <ServerKit/HttpHeadLimits.h>
#include <ServerKit/HttpHeaderNames.h>
#include <ServerKit/HttpHeaderParser.h>
#include <ServerKit/HttpHeaderParserState.h>
#include <ServerKit/HttpRequest.h>
#include <ServerKit/HttpRequestRef.h>
#include <ServerKit/HttpServerConfig.h>
#include <ServerKit/HttpSimpleResponse.h>
#include <ServerKit/Server.h>
#include <ServerKit/ServerLogging.h>

namespace ServerKit {

// "[Client <name>] " lines from static members, which name their server.
#define SKH_LOG(server, level, client, expr) \
	P_LOG((level), "[Client " << (server)->clientLogName(client) << "] " << expr)

// The size of every request's region pool; a pool that grew beyond its first
// block is dropped rather than reused.
const size_t HTTP_REQUEST_POOL_SIZE = 16384;

template<typename DerivedServer, typename Client>
class HttpServer: public BaseServer<DerivedServer, Client> {
public:
	typedef BaseServer<DerivedServer, Client> ParentClass;
	typedef Client ClientType;
	typedef typename Client::RequestType Request;
	typedef HttpRequestRef<DerivedServer, Request> RequestRef;
	typedef HttpServerConfigChangeRequest ConfigChangeRequest;
	typedef HttpHeaderParser<Request, HttpParseRequest> RequestHeaderParser;

	// The hooks of every request's body channel: a channel that calls out
	// holds the request (and through it the client).
	class RequestHooksImpl: public HooksImpl {
	public:
		virtual bool hook_isConnected(Hooks *hooks, void *source) {
			(void) source;
			return !static_cast<Request *>(hooks->userData)->ended();
		}

		virtual void hook_ref(Hooks *hooks, void *source, const char *file, unsigned int line) {
			(void) source;
			Request *req = static_cast<Request *>(hooks->userData);
			serverOf(req)->refRequest(req, file, line);
		}

		virtual void hook_unref(Hooks *hooks, void *source, const char *file, unsigned int line) {
			(void) source;
			Request *req = static_cast<Request *>(hooks->userData);
			serverOf(req)->unrefRequest(req, file, line);
		}
	};

	// Singly linked through `nextRequest.next`, with a pointer to the last
	// link; insertion and removal at the head.
	struct FreeRequestList {
		Request *first;
		Request **last;
	};

	FreeRequestList freeRequests;
	boost::uint32_t freeRequestCount;
	boost::uint64_t totalRequestsBegun;
	boost::uint64_t lastTotalRequestsBegun;
	// Requests begun per second; -1 until the first statistics update.
	double requestBeginSpeed1m;
	double requestBeginSpeed1h;
	HttpServerConfigRealization httpConfigRlz;
	RequestHooksImpl requestHooksImpl;
	boost::object_pool<HttpHeaderParserState> headerParserStatePool;
	// Parser states of request heads taken from the pool and not returned.
	unsigned int headerParserStatesInUse;

	HttpServer(Context *context, const HttpServerSchema &schema,
		const Json::Value &initialConfig = Json::Value(),
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator())
		: ParentClass(context, schema, initialConfig, translator),
		  freeRequestCount(0),
		  totalRequestsBegun(0),
		  lastTotalRequestsBegun(0),
		  requestBeginSpeed1m(-1),
		  requestBeginSpeed1h(-1),
		  httpConfigRlz(this->config),
		  headerParserStatePool(16, 256),
		  headerParserStatesInUse(0)
	{
		freeRequests.first = NULL;
		freeRequests.last = &freeRequests.first;
	}

	virtual ~HttpServer() { }


	/***** Settings *****/

	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, HttpServerConfigChangeRequest &req)
	{
		if (ParentClass::prepareConfigChange(updates, errors, req)) {
			req.newHttpConfigRlz.reset(new HttpServerConfigRealization(*req.newConfig));
		}
		return errors.empty();
	}

	void commitConfigChange(HttpServerConfigChangeRequest &req) {
		ParentClass::commitConfigChange(req);
		httpConfigRlz.swap(*req.newHttpConfigRlz);
	}


	/***** Request objects *****/

	Request *checkoutRequestObject(Client *client) {
		if (freeRequests.first != NULL) {
			return checkoutRequestObjectFromFreelist();
		} else {
			return createNewRequestObject(client);
		}
	}

	Request *checkoutRequestObjectFromFreelist() {
		assert(freeRequestCount > 0);
		SKS_DEBUG3("Checking out request object from freelist ("
			<< freeRequestCount << " -> " << (freeRequestCount - 1) << ")");
		Request *req = freeRequests.first;
		if (req->httpState != Request::IN_FREELIST) {
			P_BUG("Expected request->httpState to be 9, got " << (int) req->httpState);
		}
		freeRequestCount--;
		freeRequests.first = req->nextRequest.next;
		if (freeRequests.first == NULL) {
			freeRequests.last = &freeRequests.first;
		}
		req->nextRequest.next = NULL;
		return req;
	}

	// NULL when memory is exhausted.
	Request *createNewRequestObject(Client *client) {
		SKS_DEBUG3("Creating new request object");
		Request *req = new (std::nothrow) Request();
		if (req == NULL) {
			return NULL;
		}
		onRequestObjectCreated(client, req);
		return req;
	}

	bool addRequestToFreelist(Request *req) {
		if (freeRequestCount >= httpConfigRlz.requestFreelistLimit) {
			return false;
		}
		req->nextRequest.next = freeRequests.first;
		if (freeRequests.first == NULL) {
			freeRequests.last = &req->nextRequest.next;
		}
		freeRequests.first = req;
		freeRequestCount++;
		req->refcount.store(1, std::memory_order_relaxed);
		req->httpState = Request::IN_FREELIST;
		return true;
	}

	// Despite the name, the request goes to the client's lingering list; the
	// freelist takes it when its count reaches zero. Harmless when the
	// request was released before.
	void deinitializeRequestAndAddToFreelist(Client *client, Request *req) {
		assert(client->currentRequest == req);
		if (req->httpState == Request::WAITING_FOR_REFERENCES
		 || req->httpState == Request::FLUSHING_OUTPUT)
		{
			// Released by endRequest already (and, when flushing, already
			// lingering): releasing it again would list it twice.
			return;
		}
		bool wasParsingHeaders = req->httpState == Request::PARSING_HEADERS;
		// A nested call from the hook returns above.
		req->httpState = Request::WAITING_FOR_REFERENCES;
		if (wasParsingHeaders) {
			releaseHeaderParserState(req);
		}
		deinitializeRequest(client, req);
		assert(req->ended());
		client->lingeringRequests.insertHead(req);
		client->lingeringRequestCount++;
	}

	void refRequest(Request *req, const char *file, unsigned int line) {
		int oldRefcount = req->refcount.fetch_add(1, std::memory_order_relaxed);
		if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
			logRequestRefcountChange(req, "increased", oldRefcount + 1, file, line);
		}
	}

	void unrefRequest(Request *req, const char *file, unsigned int line) {
		// The name is taken while this reference still keeps the client.
		char clientName[16];
		bool logging = ::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3;
		if (logging) {
			this->getClientName(static_cast<Client *>(req->client), clientName,
				sizeof(clientName));
		}
		int oldRefcount = req->refcount.fetch_sub(1, std::memory_order_release);
		assert(oldRefcount >= 1);
		if (logging) {
			P_LOG_AT(::LoggingKit::DEBUG3, file, line, "[Client " << clientName
				<< "] Request refcount decreased; it is now " << (oldRefcount - 1));
		}
		if (oldRefcount == 1) {
			std::atomic_thread_fence(std::memory_order_acquire);
			if (this->ctx->libev->onEventLoopThread()) {
				requestReachedZeroRefcount(req);
			} else {
				passRequestToEventLoopThread(req);
			}
		}
	}

	void _refRequest(Request *req, const char *file, unsigned int line) {
		refRequest(req, file, line);
	}

	void _unrefRequest(Request *req, const char *file, unsigned int line) {
		unrefRequest(req, file, line);
	}

	boost::object_pool<HttpHeaderParserState> &getHeaderParserStatePool() {
		return headerParserStatePool;
	}

	static DerivedServer *serverOf(const Request *req) {
		return DerivedServer::getServerFromClient(static_cast<Client *>(req->client));
	}


	/***** Responses and the end of a request *****/

	void writeResponse(Client *client, const MemoryKit::mbuf &buffer) {
		Request *req = client->currentRequest;
		req->responseBegun = true;
		req->lastDataSendTime = ev_now(this->getLoop());
		// Plain memory is copied by the output channel, so the caller's
		// bytes may go away after the call.
		client->output.feedWithoutRefGuard(buffer);
	}

	void writeResponse(Client *client, const char *data, unsigned int size) {
		writeResponse(client, MemoryKit::mbuf(data, size));
	}

	void writeResponse(Client *client, const StaticString &data) {
		writeResponse(client, data.data(), data.size());
	}

	// Refuses (writing nothing, so that endRequest answers 500) a header
	// that holds CR, LF or NUL.
	void writeSimpleResponse(Client *client, int code, const HeaderTable *headers,
		const StaticString &body)
	{
		Request *req = client->currentRequest;
		if (!simpleResponseHeadersAreSafe(headers)) {
			SKC_LOG(::LoggingKit::ERROR, client, "Refusing to write a "
				"response: a header name or value contains CR, LF or NUL");
			return;
		}
		// Writing may disconnect the client, which would release `req`.
		RequestRef ref(req, __FILE__, __LINE__);
		if (!writeSmallSimpleResponse(client, req, code, headers, body)) {
			SimpleResponseHead head;
			buildSimpleResponseHead(req->pool, req->httpMajor, req->httpMinor, code,
				headers, body.size(), canKeepAlive(req), head);
			if (head.keepAliveRefused) {
				req->wantKeepAlive = false;
			}
			writeResponse(client, head.data);
			if (!req->ended() && req->method != HTTP_HEAD) {
				writeResponse(client, body);
			}
		}
	}

	void endWithErrorResponse(Client **client, Request **req, int code,
		const StaticString &body)
	{
		HeaderTable headers(64);
		headers.insert((*req)->pool, "connection", "close");
		headers.insert((*req)->pool, "cache-control", "no-cache, no-store, must-revalidate");
		writeSimpleResponse(*client, code, &headers, body);
		endRequest(client, req);
	}

	void endAsBadRequest(Client **client, Request **req, const StaticString &body) {
		endWithErrorResponse(client, req, 400, body);
	}

	void writeDefault500Response(Client *client, Request *req) {
		(void) req;
		writeSimpleResponse(client, 500, NULL, DEFAULT_INTERNAL_SERVER_ERROR_BODY);
	}

	bool canKeepAlive(Request *req) const {
		return req->wantKeepAlive
			&& req->bodyFullyRead()
			&& (this->serverState == ParentClass::ACTIVE
				|| this->serverState == ParentClass::TOO_MANY_FDS);
	}

	// Ends the request (answering 500 when nothing was written) and begins
	// the next request once the output is flushed. Both caller pointers are
	// NULL afterwards. False when the request had ended already.
	bool endRequest(Client **_client, Request **_req) {
		Client *client = *_client;
		Request *req = *_req;
		*_client = NULL;
		*_req = NULL;

		if (req->ended()) {
			return false;
		}
		SKC_DEBUG2(client, "Ending request");
		assert(client->currentRequest == req);
		RequestRef ref(req, __FILE__, __LINE__);

		if (!req->responseBegun) {
			writeDefault500Response(client, req);
			if (req->ended()) {
				return false;
			}
		}

		// The response head lives in the pool; releasing the request must
		// not reset it before the output is flushed.
		cvn_pool_t *pool = req->pool;
		req->pool = NULL;
		deinitializeRequestAndAddToFreelist(client, req);
		req->pool = pool;

		if (!client->output.ended()) {
			client->output.feedWithoutRefGuard(MemoryKit::mbuf());
		}
		if (client->currentRequest != req) {
			// A write error disconnected the client meanwhile.
			return true;
		}
		if (client->output.endAcked()) {
			doneWithCurrentRequest(&client);
		} else {
			SKC_DEBUG2(client, "Waiting until output is flushed");
			req->httpState = Request::FLUSHING_OUTPUT;
			req->wantKeepAlive = canKeepAlive(req);
		}
		return true;
	}

	void doneWithCurrentRequest(Client **_client) {
		Client *client = *_client;
		assert(client->currentRequest != NULL);
		Request *req = client->currentRequest;
		bool keepAlive = canKeepAlive(req);
		int nextRequestEarlyReadError = req->nextRequestEarlyReadError;

		if (req->httpState != Request::WAITING_FOR_REFERENCES) {
			P_BUG("Expected req->httpState to be 8, got " << (int) req->httpState);
		}
		assert(req->pool != NULL);
		client->currentRequest = NULL;
		resetRequestPool(req);
		unrefRequest(req, __FILE__, __LINE__);

		if (keepAlive) {
			SKC_DEBUG3(client, "Keeping alive connection, handling next request");
			handleNextRequest(client);
			if (nextRequestEarlyReadError != 0 && client->currentRequest != NULL) {
				onClientDataReceived(client, MemoryKit::mbuf(), nextRequestEarlyReadError);
			}
		} else {
			SKC_DEBUG3(client, "Not keeping alive connection, disconnecting client");
			this->disconnect(_client);
		}
	}


	/***** The request cycle *****/

	void handleNextRequest(Client *client) {
		Request *req = checkoutRequestObject(client);
		if (req == NULL) {
			SKC_LOG(::LoggingKit::ERROR, client, "Cannot allocate a request "
				"object: out of memory; disconnecting client");
			this->disconnect(&client);
			return;
		}
		// Belongs to the request; dropped when its count reaches zero.
		this->refClient(client, __FILE__, __LINE__);
		client->output.deinitialize();
		client->output.reinitialize(client->input.getFd());
		client->currentRequest = req;
		req->client = client;
		reinitializeRequest(client, req);
		// Input held back for this request (pipelined data) comes on a later
		// turn, or after the input channel's callback on the stack returns.
		client->input.start();
	}

	bool detectNextRequestEarlyReadError(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		if (!req->awaitingNextRequest) {
			return false;
		}
		req->awaitingNextRequest = false;
		client->input.stop();

		if (buffer.empty()) {
			// Remembered even when the request has ended already (its
			// response still flushing): the input channel cannot deliver
			// the event again, and the next request would wait forever.
			if (errcode == 0) {
				SKC_DEBUG3(client, "Early read EOF detected");
				req->nextRequestEarlyReadError = ERR_CLIENT_CLOSED_EARLY;
			} else {
				SKC_DEBUG3(client, "Early body receive error detected: "
					<< getErrorDesc(errcode) << " (errno=" << errcode << ")");
				req->nextRequestEarlyReadError = errcode;
			}
			if (!req->ended()) {
				onNextRequestEarlyReadError(client, req, req->nextRequestEarlyReadError);
			}
		} else {
			SKC_DEBUG3(client, "No early read EOF or body receive error detected");
		}
		return true;
	}

	static void _onClientOutputDataFlushed(FileBufferedChannel *channel) {
		Client *client = static_cast<Client *>(channel->hooks->userData);
		HttpServer *server = DerivedServer::getServerFromClient(client);
		Request *req = client->currentRequest;
		if (req != NULL && req->httpState == Request::FLUSHING_OUTPUT
		 && client->output.endAcked() && client->output.getErrcode() == 0)
		{
			req->httpState = Request::WAITING_FOR_REFERENCES;
			server->doneWithCurrentRequest(&client);
		}
	}


	/***** Request input *****/

	virtual Channel::Result onClientDataReceived(Client *client,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
		SKC_DEBUG3(client, "Event: onClientDataReceived");
		assert(client->currentRequest != NULL);
		Request *req = client->currentRequest;
		RequestRef ref(req, __FILE__, __LINE__);
		bool ended = req->ended();
		if (!ended) {
			req->lastDataReceiveTime = ev_now(this->getLoop());
		}

		if (detectNextRequestEarlyReadError(client, req, buffer, errcode)) {
			return Channel::Result(0, false);
		}
		if (req->httpState == Request::PARSING_HEADERS) {
			return processClientDataWhenParsingHeaders(client, req, buffer, errcode);
		}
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

	RequestHeaderParser createRequestHeaderParser(Context *ctx, Request *req) {
		return RequestHeaderParser(ctx, req->parseContext.headerParser, req,
			req->pool, HTTP_GET);
	}

	Channel::Result processClientDataWhenParsingHeaders(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		(void) errcode;
		if (buffer.empty()) {
			this->disconnect(&client);
			return Channel::Result(0, true);
		}
		if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
			SKC_DEBUG3(client, "Parsing " << buffer.size() << " bytes of HTTP header: \""
				<< cEscapeString(redactSecureHeaderValues(
					StaticString(buffer.start, buffer.size()), headDumpStart(req)))
				<< "\"");
		}

		size_t consumed = createRequestHeaderParser(this->ctx, req).feed(buffer);
		if (req->httpState == Request::PARSING_HEADERS) {
			return Channel::Result(buffer.size(), false);
		}

		SKC_DEBUG2(client, "New request received: #" << (totalRequestsBegun + 1));
		releaseHeaderParserState(req);

		if (this->serverState == ParentClass::SHUTTING_DOWN
		 && shouldDisconnectClientOnShutdown(client))
		{
			endWithErrorResponse(&client, &req, 503, "Server shutting down\n");
			return Channel::Result(buffer.size(), false);
		}

		switch (req->httpState) {
		case Request::COMPLETE:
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
				endWithErrorResponse(&client, &req, 422,
					"Connection upgrading not allowed for this request");
				return Channel::Result(0, true);
			}
		case Request::ERROR:
			// The error response is the whole answer; bodyType stays, so
			// the connection is not kept alive for a body never read.
			req->httpState = Request::COMPLETE;
			endWithParseErrorResponse(&client, &req);
			return Channel::Result(0, true);
		default:
			P_BUG("Invalid request HTTP state " << (int) req->httpState);
		}
	}

	Channel::Result processClientDataWhenParsingBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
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
		assert(maxRemaining > 0);
		unsigned int n = (unsigned int) std::min<boost::uint64_t>(buffer.size(), maxRemaining);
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
			return Channel::Result(n, false);
		}
		if (!req->bodyChannel.acceptingInput()) {
			return waitForBodyChannel(client, req, n);
		}
		if (req->bodyFullyRead()) {
			SKC_DEBUG2(client, "End of request body reached");
			req->awaitingNextRequest = true;
			req->bodyChannel.feed(MemoryKit::mbuf());
		}
		return Channel::Result(n, false);
	}

	Channel::Result processClientDataWhenParsingChunkedBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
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
		req->bodyAlreadyRead += event.consumed;
		bool dechunk = shouldAutoDechunkBody(client, req);
		MemoryKit::mbuf raw(buffer, 0, event.consumed);

		switch (event.type) {
		case HttpChunkedEvent::NONE:
			assert(!event.end);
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
		case HttpChunkedEvent::END:
			assert(event.end);
			req->awaitingNextRequest = true;
			req->aux.bodyInfo.endChunkReached = true;
			if (dechunk) {
				req->bodyChannel.feed(MemoryKit::mbuf());
			} else {
				req->bodyChannel.feed(raw);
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
			client->input.stop();
			req->wantKeepAlive = false;
			req->bodyChannel.feedError(event.errcode);
			return Channel::Result(event.consumed, true);
		default:
			P_BUG("Unknown HttpChunkedEvent type " << (int) event.type);
		}
	}

	Channel::Result processClientDataWhenUpgraded(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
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

	void prepareChunkedBodyParsing(Client *client, Request *req) {
		(void) client;
		if (req->bodyType != Request::CHUNKED) {
			P_BUG("Expected req->bodyType to be 4, got " << (int) req->bodyType);
		}
		createChunkedBodyParser(req).initialize();
	}

	HttpChunkedBodyParser createChunkedBodyParser(Request *req) {
		return HttpChunkedBodyParser(&req->parseContext.chunkedBodyParser,
			formatChunkedBodyParserLoggingPrefix, req);
	}

	static unsigned int formatChunkedBodyParserLoggingPrefix(char *buf,
		unsigned int bufsize, void *userData)
	{
		Request *req = static_cast<Request *>(userData);
		return snprintf(buf, bufsize, "[Client %u] ChunkedBodyParser: ",
			static_cast<Client *>(req->client)->number);
	}

	// Feeds `errcode` to the body channel now, or once it is idle.
	Channel::Result feedBodyChannelError(Client *client, Request *req, int errcode) {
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

	static Channel::Result onRequestBodyChannelData(Channel *channel,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		Request *req = static_cast<Request *>(channel->hooks->userData);
		Client *client = static_cast<Client *>(req->client);
		HttpServer *server = serverOf(req);
		return server->onRequestBody(client, req, buffer, errcode);
	}

	// The body channel's consumed callbacks: what to do once it is idle
	// again after the client's input was stopped or answered late.
	static void onRequestBodyChannelConsumed(Channel *channel, unsigned int size) {
		(void) size;
		bodyChannelConsumed(channel, "Event: onRequestBodyChannelConsumed", RESUME_INPUT);
	}

	static void onRequestBodyChannelConsumed_onBodyEof(Channel *channel, unsigned int size) {
		(void) size;
		bodyChannelConsumed(channel, "Event: onRequestBodyChannelConsumed_onBodyEof",
			FEED_HELD_EOF);
	}

	static void onRequestBodyChannelConsumed_onBodyError(Channel *channel, unsigned int size) {
		(void) size;
		bodyChannelConsumed(channel, "Event: onRequestBodyChannelConsumed_onBodyError",
			FEED_HELD_ERROR);
	}

	/***** Client hooks of the base server *****/

	virtual void onClientObjectCreated(Client *client) {
		ParentClass::onClientObjectCreated(client);
		client->output.dataFlushedCallback = _onClientOutputDataFlushed;
	}

	virtual void onClientAccepted(Client *client) {
		TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
		SKC_DEBUG3(client, "Event: onClientAccepted");
		ParentClass::onClientAccepted(client);
		handleNextRequest(client);
	}

	virtual void onClientDisconnecting(Client *client) {
		ParentClass::onClientDisconnecting(client);
		Request *req = client->currentRequest;
		if (req == NULL) {
			return;
		}
		if (req->httpState == Request::FLUSHING_OUTPUT
		 || req->httpState == Request::WAITING_FOR_REFERENCES)
		{
			// Released and lingering since endRequest; its response will
			// never be flushed now, so do what doneWithCurrentRequest would.
			req->httpState = Request::WAITING_FOR_REFERENCES;
			resetRequestPool(req);
		} else {
			deinitializeRequestAndAddToFreelist(client, req);
		}
		client->currentRequest = NULL;
		unrefRequest(req, __FILE__, __LINE__);
	}

	virtual bool shouldDisconnectClientOnShutdown(Client *client) {
		return client->currentRequest == NULL || client->currentRequest->upgraded();
	}

	virtual LoggingKit::Level getClientOutputErrorDisconnectionLogLevel(Client *client,
		int errcode) const
	{
		(void) client;
		if (errcode == EPIPE || errcode == ECONNRESET) {
			return ::LoggingKit::INFO;
		} else {
			return ::LoggingKit::WARN;
		}
	}

	virtual void onUpdateStatistics() {
		ParentClass::onUpdateStatistics();
		double elapsed = this->getLoopTime() - this->lastStatisticsUpdateTime;
		double speed = (totalRequestsBegun - lastTotalRequestsBegun) / elapsed;
		requestBeginSpeed1m = expMovingAverage(requestBeginSpeed1m, speed,
			0.22092219194555585, -1);
		requestBeginSpeed1h = expMovingAverage(requestBeginSpeed1h, speed,
			0.0041520953856636345, -1);
	}

	virtual void onFinalizeStatisticsUpdate() {
		ParentClass::onFinalizeStatisticsUpdate();
		lastTotalRequestsBegun = totalRequestsBegun;
	}

	virtual void reinitializeClient(Client *client, int fd) {
		ParentClass::reinitializeClient(client, fd);
		client->requestsBegun = 0;
		assert(client->currentRequest == NULL);
	}

	virtual void deinitializeClient(Client *client) {
		ParentClass::deinitializeClient(client);
		client->currentRequest = NULL;
	}

	virtual void compact(LoggingKit::Level logLevel = ::LoggingKit::NOTICE) {
		ParentClass::compact(::LoggingKit::NOTICE);
		unsigned int count = freeRequestCount;
		while (freeRequests.first != NULL) {
			Request *req = freeRequests.first;
			if (req->pool != NULL) {
				cvn_destroy_pool(req->pool);
				req->pool = NULL;
			}
			if (req->httpState != Request::IN_FREELIST) {
				P_BUG("Expected request->httpState to be 9, got " << (int) req->httpState);
			}
			freeRequestCount--;
			freeRequests.first = req->nextRequest.next;
			delete req;
		}
		freeRequests.last = &freeRequests.first;
		assert(freeRequestCount == 0);
		SKS_LOG(logLevel, "Freed " << count << " spare request objects");
	}


	/***** State inspection *****/

	virtual Json::Value inspectStateAsJson() const {
		Json::Value doc = ParentClass::inspectStateAsJson();
		doc["free_request_count"] = freeRequestCount;
		doc["total_requests_begun"] = (Json::UInt64) totalRequestsBegun;
		doc["request_begin_speed"]["1m"] = speedToJson(requestBeginSpeed1m, "1 minute");
		doc["request_begin_speed"]["1h"] = speedToJson(requestBeginSpeed1h, "1 hour");
		return doc;
	}

	virtual Json::Value inspectClientStateAsJson(const Client *client) const {
		Json::Value doc = ParentClass::inspectClientStateAsJson(client);
		if (client->currentRequest != NULL) {
			doc["current_request"] = inspectRequestStateAsJson(client->currentRequest);
		}
		doc["requests_begun"] = client->requestsBegun;
		doc["lingering_request_count"] = client->lingeringRequestCount;
		return doc;
	}

	virtual Json::Value inspectRequestStateAsJson(const Request *req) const {
		assert(req->httpState != Request::IN_FREELIST);
		Json::Value doc;
		doc["refcount"] = req->refcount.load(std::memory_order_relaxed);
		doc["http_state"] = req->getHttpStateString();
		if (!req->begun()) {
			return doc;
		}

		ev_tstamp evNow = ev_now(this->getLoop());
		boost::uint64_t now = SystemTime::getUsec();
		doc["http_major"] = req->httpMajor;
		doc["http_minor"] = req->httpMinor;
		doc["want_keep_alive"] = (bool) req->wantKeepAlive;
		doc["request_body_type"] = req->getBodyTypeString();
		doc["request_body_fully_read"] = req->bodyFullyRead();
		doc["request_body_already_read"] = (Json::UInt64) req->bodyAlreadyRead;
		doc["response_begun"] = (bool) req->responseBegun;
		doc["last_data_receive_time"] = evTimeToJson(req->lastDataReceiveTime, evNow, now);
		doc["last_data_send_time"] = evTimeToJson(req->lastDataSendTime, evNow, now);
		doc["method"] = llhttp_method_name((llhttp_method_t) req->method);
		if (req->httpState == Request::ERROR) {
			doc["parse_error"] = parseErrorDesc(req->aux.parseError);
		} else if (req->bodyType == Request::CONTENT_LENGTH) {
			doc["content_length"] = (Json::UInt64) req->aux.bodyInfo.contentLength;
		} else if (req->bodyType == Request::CHUNKED) {
			doc["end_chunk_reached"] = (int) req->aux.bodyInfo.endChunkReached;
		}
		if (req->nextRequestEarlyReadError != 0) {
			doc["next_request_early_read_error"] =
				std::string(getErrorDesc(req->nextRequestEarlyReadError))
				+ " (errno=" + toString(req->nextRequestEarlyReadError) + ")";
		}
		doc["path"] = joinLString(&req->path);
		const LString *host = req->headers.lookup(HTTP_HOST);
		if (host != NULL) {
			doc["host"] = joinLString(host);
		}
		return doc;
	}


	/***** Hooks for derived servers *****/

	// Call base. Wires a new request object.
	virtual void onRequestObjectCreated(Client *client, Request *req) {
		(void) client;
		req->hooks.impl = &requestHooksImpl;
		req->hooks.userData = req;
		req->bodyChannel.setContext(this->ctx);
		req->bodyChannel.hooks = &req->hooks;
		req->bodyChannel.dataCallback = onRequestBodyChannelData;
	}

	// The head was accepted; derived servers serve the request here (and
	// run this to count it).
	virtual void onRequestBegin(Client *client, Request *req) {
		(void) req;
		totalRequestsBegun++;
		client->requestsBegun++;
	}

	// Discards the body; disconnects at its end or on an error.
	virtual Channel::Result onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode)
	{
		(void) req;
		if (errcode != 0 || buffer.empty()) {
			this->disconnect(&client);
		}
		return Channel::Result(buffer.size(), false);
	}

	// The client's input ended (ERR_CLIENT_CLOSED_EARLY) or failed while
	// the request is still being processed.
	virtual void onNextRequestEarlyReadError(Client *client, Request *req, int errcode) {
		(void) client;
		(void) req;
		(void) errcode;
	}

	virtual bool supportsUpgrade(Client *client, Request *req) {
		(void) client;
		(void) req;
		return false;
	}

	virtual bool shouldAutoDechunkBody(Client *client, Request *req) {
		(void) client;
		(void) req;
		return true;
	}

	// Call base. Prepares a request object for a new message.
	virtual void reinitializeRequest(Client *client, Request *req) {
		(void) client;
		req->httpMajor = 1;
		req->httpMinor = 0;
		req->httpState = Request::PARSING_HEADERS;
		req->bodyType = Request::NO_BODY;
		req->method = HTTP_GET;
		req->wantKeepAlive = false;
		req->responseBegun = false;
		req->awaitingNextRequest = false;
		req->parseContext.headerParser = takeHeaderParserState();
		if (req->pool == NULL) {
			req->pool = cvn_create_pool(HTTP_REQUEST_POOL_SIZE);
			if (req->pool == NULL) {
				throw std::bad_alloc();
			}
		}
		createRequestHeaderParser(this->ctx, req).initialize();
		cvn_lstr_init(&req->path);
		req->bodyChannel.reinitialize();
		req->aux.bodyInfo.contentLength = 0;
		req->bodyAlreadyRead = 0;
		req->lastDataReceiveTime = 0;
		req->lastDataSendTime = 0;
		req->queryOffset = -1;
		req->pendingBodyError = 0;
		req->nextRequestEarlyReadError = 0;
	}

	// Call base. Releases what the message used (the head parser's state is
	// given back by deinitializeRequestAndAddToFreelist).
	virtual void deinitializeRequest(Client *client, Request *req) {
		(void) client;
		cvn_lstr_deinit(&req->path);
		releaseHeaders(req->headers);
		releaseHeaders(req->secureHeaders);
		if (req->pool != NULL) {
			resetRequestPool(req);
		}
		req->httpState = Request::WAITING_FOR_REFERENCES;
		req->bodyChannel.consumedCallback = NULL;
		req->bodyChannel.deinitialize();
	}

private:
	void logRequestRefcountChange(Request *req, const char *change, int refcount,
		const char *file, unsigned int line)
	{
		char clientName[16];
		this->getClientName(static_cast<Client *>(req->client), clientName, sizeof(clientName));
		P_LOG_AT(::LoggingKit::DEBUG3, file, line, "[Client " << clientName
			<< "] Request refcount " << change << "; it is now " << refcount);
	}

	void requestReachedZeroRefcount(Request *req) {
		Client *client = static_cast<Client *>(req->client);
		if (req->httpState != Request::WAITING_FOR_REFERENCES) {
			P_BUG("Expected request->httpState to be 8, got " << (int) req->httpState);
		}
		assert(client->lingeringRequestCount > 0);
		assert(client->currentRequest != req);
		assert(!client->lingeringRequests.empty());

		SKC_DEBUG3(client, "Request object reached a reference count of 0");
		HttpRequestList<Request>::remove(req);
		client->lingeringRequestCount--;
		req->client = NULL;

		if (addRequestToFreelist(req)) {
			SKC_DEBUG3(client, "Request object added to freelist ("
				<< (freeRequestCount - 1) << " -> " << freeRequestCount << ")");
		} else {
			SKC_DEBUG3(client, "Request object destroyed; not added to freelist "
				"because it's full (" << freeRequestCount << ")");
			if (req->pool != NULL) {
				cvn_destroy_pool(req->pool);
				req->pool = NULL;
			}
			delete req;
		}
		this->unrefClient(client, __FILE__, __LINE__);
	}

	void passRequestToEventLoopThread(Request *req) {
		RequestRef ref(req, __FILE__, __LINE__);
		this->ctx->libev->runLater(boost::bind(
			passRequestToEventLoopThreadCallback, ref));
	}

	static void passRequestToEventLoopThreadCallback(RequestRef ref) {
		(void) ref;
	}

	HttpHeaderParserState *takeHeaderParserState() {
		HttpHeaderParserState *state = headerParserStatePool.construct();
		if (state == NULL) {
			throw std::bad_alloc();
		}
		headerParserStatesInUse++;
		return state;
	}

	void releaseHeaderParserState(Request *req) {
		HttpHeaderParserState *state = req->parseContext.headerParser;
		if (state != NULL) {
			state->releaseCurrentHeader();
			headerParserStatePool.destroy(state);
			headerParserStatesInUse--;
			req->parseContext.headerParser = NULL;
		}
	}

	// A grown pool is destroyed; the next request creates a fresh one.
	void resetRequestPool(Request *req) {
		if (req->pool != NULL && !cvn_reset_pool(req->pool, HTTP_REQUEST_POOL_SIZE)) {
			cvn_destroy_pool(req->pool);
			req->pool = NULL;
		}
	}

	HeadDumpStart headDumpStart(const Request *req) const {
		const HttpHeaderParserState *state = req->parseContext.headerParser;
		const Header *header = state->currentHeader;
		if (header == NULL || header->origKey.size == 0
		 || header->origKey.head->data[0] != '!')
		{
			return DUMP_STARTS_OUTSIDE_SECURE_HEADER;
		}
		if (state->state == HttpHeaderParserState::PARSING_FIRST_HEADER_VALUE
		 || state->state == HttpHeaderParserState::PARSING_HEADER_VALUE)
		{
			return DUMP_STARTS_IN_SECURE_HEADER_VALUE;
		}
		return DUMP_STARTS_IN_SECURE_HEADER_NAME;
	}

	// A response that fits in one mbuf block goes out as one buffer: one
	// write, and no copy into the output channel. False when it does not
	// fit (or no block can be had).
	bool writeSmallSimpleResponse(Client *client, Request *req, int code,
		const HeaderTable *headers, const StaticString &body)
	{
		size_t headLimit = simpleResponseHeadSizeLimit(headers);
		size_t bodySize = (req->method == HTTP_HEAD) ? 0 : body.size();
		if (headLimit + bodySize > MemoryKit::mbuf_pool_data_size(&this->ctx->mbuf_pool)) {
			return false;
		}
		MemoryKit::mbuf block(MemoryKit::mbuf_get(&this->ctx->mbuf_pool));
		if (block.empty()) {
			return false;
		}
		bool keepAliveRefused;
		size_t headSize = writeSimpleResponseHead(block.start, headLimit, req->httpMajor,
			req->httpMinor, code, headers, body.size(), canKeepAlive(req), keepAliveRefused);
		if (bodySize > 0) {
			memcpy(block.start + headSize, body.data(), bodySize);
		}
		if (keepAliveRefused) {
			req->wantKeepAlive = false;
		}
		writeResponse(client, MemoryKit::mbuf(block, 0, headSize + bodySize));
		return true;
	}

	enum BodyChannelConsumedAction {
		// Resume the client's input, or end a body that is complete.
		RESUME_INPUT,
		// Acknowledge the client's end of input, then end the body.
		FEED_HELD_EOF,
		// Acknowledge the client's end of input or error, then feed the
		// held error.
		FEED_HELD_ERROR
	};

	static void bodyChannelConsumed(Channel *channel, const char *event,
		BodyChannelConsumedAction action)
	{
		Request *req = static_cast<Request *>(channel->hooks->userData);
		Client *client = static_cast<Client *>(req->client);
		HttpServer *server = serverOf(req);
		TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
		SKH_LOG(server, ::LoggingKit::DEBUG3, client, event);
		channel->consumedCallback = NULL;

		if (action == RESUME_INPUT) {
			if (channel->acceptingInput()) {
				if (req->bodyFullyRead()) {
					channel->feed(MemoryKit::mbuf());
				} else {
					client->input.start();
				}
			}
			return;
		}

		// Acknowledging may end the request; the channel is tested again.
		RequestRef ref(req, __FILE__, __LINE__);
		client->input.consumed(0, true);
		if (!req->ended() && channel->acceptingInput()) {
			if (action == FEED_HELD_EOF) {
				channel->feed(MemoryKit::mbuf());
			} else {
				channel->feedError(req->pendingBodyError);
			}
		}
	}

	// Codes of the head limits get their own status and text.
	void endWithParseErrorResponse(Client **client, Request **req) {
		int code = (*req)->aux.parseError;
		switch (code) {
		case ERR_HTTP_VERSION_UNSUPPORTED:
		case ERR_LLHTTP_BASE - HPE_INVALID_VERSION:
			endWithErrorResponse(client, req, 505, "HTTP version not supported\n");
			break;
		case ERR_HEADER_FIELDS_TOO_LARGE:
			endWithErrorResponse(client, req, 431, parseErrorDesc(code));
			break;
		default:
			endAsBadRequest(client, req, parseErrorDesc(code));
			break;
		}
	}

	// getErrorDesc, and the texts of the head limits' own codes.
	static const char *parseErrorDesc(int code) {
		switch (code) {
		case ERR_HEADER_FIELDS_TOO_LARGE:
			return HEADER_FIELDS_TOO_LARGE_DESC;
		case ERR_DUPLICATE_HOST_HEADER:
			return DUPLICATE_HOST_HEADER_DESC;
		default:
			return getErrorDesc(code);
		}
	}

	void logBodyReceiveError(Client *client, int errcode) {
		SKC_DEBUG2(client, "Request body receive error: " << getErrorDesc(errcode)
			<< " (errno=" << errcode << ")");
	}

	// The body channel is busy: stop the client's input until it is idle
	// again, or end the input when the channel has ended.
	Channel::Result waitForBodyChannel(Client *client, Request *req, int consumed) {
		if (req->bodyChannel.mayAcceptInputLater()) {
			client->input.stop();
			req->bodyChannel.consumedCallback = onRequestBodyChannelConsumed;
			return Channel::Result(consumed, false);
		} else {
			return Channel::Result(consumed, true);
		}
	}

	// Requests per minute; null while the average is not known yet (-1).
	static Json::Value speedToJson(double perSecond, const char *averagedOver) {
		double value = (perSecond == -1) ? -1 : capFloatPrecision(perSecond * 60);
		return averageSpeedToJson(value, "minute", averagedOver, -1);
	}

	static std::string joinLString(const LString *str) {
		std::string result;
		result.reserve(str->size);
		for (const LString::Part *part = str->head; part != NULL; part = part->next) {
			result.append(part->data, part->size);
		}
		return result;
	}
};

#undef SKH_LOG

} // namespace ServerKit

#endif
