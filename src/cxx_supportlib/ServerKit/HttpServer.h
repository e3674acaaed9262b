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
//
// The class lists every member; the longer definitions are in the headers
// included at the end: HttpServerRequestObjects.h, HttpServerCycle.h,
// HttpServerInput.h, HttpServerResponses.h, HttpServerTimeouts.h and
// HttpServerInspection.h.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_H_

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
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
#include <MemoryKit/Prefetch.h>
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
// The start of a request's pool prefetched ahead of its head's read: the
// pool's own fields and the first allocations of a reset pool.
const size_t REQUEST_POOL_PREFETCH = 256;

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

	enum ClientTimeout {
		HEADER_TIMEOUT,
		KEEPALIVE_TIMEOUT,
		BODY_TIMEOUT,
		SEND_TIMEOUT,
		NO_CLIENT_TIMEOUT
	};
	// Connections ended by each time-out.
	boost::uint64_t clientTimeoutCounts[NO_CLIENT_TIMEOUT];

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
		std::fill(clientTimeoutCounts, clientTimeoutCounts + NO_CLIENT_TIMEOUT, 0);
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
		this->startClientTimeoutSweep();
	}


	/***** Client time-outs (the base server's sweep calls these) *****/

	bool clientTimeoutsEnabled() const {
		return httpConfigRlz.anyClientTimeout();
	}

	// Ends the connections whose time-out is due at `now`.
	void checkClientTimeouts(double now);

	// The time-out of the client that is due at `now`, if any.
	ClientTimeout dueClientTimeout(Client *client, double now);


	/***** Request objects *****/

	Request *checkoutRequestObject(Client *client);

	Request *checkoutRequestObjectFromFreelist();

	// NULL when memory is exhausted.
	Request *createNewRequestObject(Client *client);

	bool addRequestToFreelist(Request *req);

	// Despite the name, the request goes to the client's lingering list; the
	// freelist takes it when its count reaches zero. Harmless when the
	// request was released before.
	void deinitializeRequestAndAddToFreelist(Client *client, Request *req);

	void refRequest(Request *req, const char *file, unsigned int line);

	void unrefRequest(Request *req, const char *file, unsigned int line);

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

	void writeResponse(Client *client, const MemoryKit::mbuf &buffer);

	void writeResponse(Client *client, const char *data, unsigned int size);

	void writeResponse(Client *client, const StaticString &data);

	// Refuses (writing nothing, so that endRequest answers 500) a header
	// that holds CR, LF or NUL.
	void writeSimpleResponse(Client *client, int code, const HeaderTable *headers,
		const StaticString &body);

	void endWithErrorResponse(Client **client, Request **req, int code,
		const StaticString &body);

	void endAsBadRequest(Client **client, Request **req, const StaticString &body) {
		endWithErrorResponse(client, req, 400, body);
	}

	void writeDefault500Response(Client *client, Request *req);

	bool canKeepAlive(Request *req) const;

	// Ends the request (answering 500 when nothing was written) and begins
	// the next request once the output is flushed. Both caller pointers are
	// NULL afterwards. False when the request had ended already.
	bool endRequest(Client **_client, Request **_req);

	void doneWithCurrentRequest(Client **_client);


	/***** The request cycle *****/

	void handleNextRequest(Client *client);

	bool detectNextRequestEarlyReadError(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	static void _onClientOutputDataFlushed(FileBufferedChannel *channel);
	static void prefetchCurrentRequest(const void *client, unsigned int depth);


	/***** Request input *****/

	virtual Channel::Result onClientDataReceived(Client *client,
		const MemoryKit::mbuf &buffer, int errcode);

	RequestHeaderParser createRequestHeaderParser(Context *ctx, Request *req) {
		return RequestHeaderParser(ctx, req->parseContext.headerParser, req,
			req->pool, HTTP_GET);
	}

	Channel::Result processClientDataWhenParsingHeaders(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	Channel::Result processClientDataWhenParsingBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	Channel::Result processClientDataWhenParsingChunkedBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	Channel::Result processClientDataWhenUpgraded(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	void prepareChunkedBodyParsing(Client *client, Request *req);

	HttpChunkedBodyParser createChunkedBodyParser(Request *req);

	static unsigned int formatChunkedBodyParserLoggingPrefix(char *buf,
		unsigned int bufsize, void *userData);

	// Feeds `errcode` to the body channel now, or once it is idle.
	Channel::Result feedBodyChannelError(Client *client, Request *req, int errcode);

	static Channel::Result onRequestBodyChannelData(Channel *channel,
		const MemoryKit::mbuf &buffer, int errcode);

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

	virtual void onClientObjectCreated(Client *client);

	virtual void onClientAccepted(Client *client);

	virtual void onClientDisconnecting(Client *client);

	// Upgraded connections are cut, and so are idle kept-alive ones: a
	// graceful shutdown must not wait for a request that may never come.
	virtual bool shouldDisconnectClientOnShutdown(Client *client) {
		Request *req = client->currentRequest;
		return req == NULL || req->upgraded() || isIdleBetweenRequests(client, req);
	}

	// The current request has received no byte yet (its head has no
	// parser state, or one that has seen nothing) and no pipelined input is
	// held back for it.
	static bool isIdleBetweenRequests(Client *client, const Request *req) {
		return req->httpState == Request::PARSING_HEADERS
			&& (req->parseContext.headerParser == NULL
				|| req->parseContext.headerParser->headSize == 0)
			&& client->input.acceptingInput();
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

	virtual void onUpdateStatistics();

	virtual void onFinalizeStatisticsUpdate();

	virtual void reinitializeClient(Client *client, int fd);

	virtual void deinitializeClient(Client *client);

	virtual void compact(LoggingKit::Level logLevel = ::LoggingKit::NOTICE);


	/***** State inspection *****/

	virtual Json::Value inspectStateAsJson() const;

	virtual Json::Value inspectClientStateAsJson(const Client *client) const;

	virtual Json::Value inspectRequestStateAsJson(const Request *req) const;

	Json::Value inspectClientTimeoutsAsJson() const;


	/***** Hooks for derived servers *****/

	// Call base. Wires a new request object.
	virtual void onRequestObjectCreated(Client *client, Request *req);

	// The head was accepted; derived servers serve the request here (and
	// run this to count it).
	virtual void onRequestBegin(Client *client, Request *req) {
		(void) req;
		totalRequestsBegun++;
		client->requestsBegun++;
	}

	// Discards the body; disconnects at its end or on an error.
	virtual Channel::Result onRequestBody(Client *client, Request *req,
		const MemoryKit::mbuf &buffer, int errcode);

	// The client's input ended (ERR_CLIENT_CLOSED_EARLY) or failed while
	// the request is still being processed.
	virtual void onNextRequestEarlyReadError(Client *client, Request *req, int errcode) {
		(void) client;
		(void) req;
		(void) errcode;
	}

	// The request head could not be parsed (`req->aux.parseError`); the
	// error response follows.
	virtual void onRequestParseError(Client *client, Request *req) {
		(void) client;
		(void) req;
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
	virtual void reinitializeRequest(Client *client, Request *req);

	// Call base. Releases what the message used (the head parser's state is
	// given back by deinitializeRequestAndAddToFreelist).
	virtual void deinitializeRequest(Client *client, Request *req);

private:
	static bool expired(boost::uint32_t timeout, double since, double now) {
		return timeout != 0 && now - since >= timeout;
	}

	void handleClientTimeout(Client *client, ClientTimeout timeout);

	void logRequestRefcountChange(Request *req, const char *change, int refcount,
		const char *file, unsigned int line);

	void requestReachedZeroRefcount(Request *req);

	void passRequestToEventLoopThread(Request *req);

	static void passRequestToEventLoopThreadCallback(RequestRef ref) {
		(void) ref;
	}

	HttpHeaderParserState *takeHeaderParserState();

	// Takes and initialises the parser state of a head whose first bytes
	// arrived. Without memory for one the client is disconnected (false).
	bool beginRequestHead(Client **client, Request *req);

	void releaseHeaderParserState(Request *req);

	// A grown pool is destroyed; the next request creates a fresh one.
	void resetRequestPool(Request *req);


	// A response that fits in one mbuf block goes out as one buffer: one
	// write, and no copy into the output channel. False when it does not
	// fit (or no block can be had).
	bool writeSmallSimpleResponse(Client *client, Request *req, int code,
		const HeaderTable *headers, const StaticString &body);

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
		BodyChannelConsumedAction action);

	// 505 for versions, 431 for heads beyond the limits, 400 otherwise;
	// the body is the error text.
	void endWithParseErrorResponse(Client **client, Request **req);


	void logBodyReceiveError(Client *client, int errcode);

	// The body channel is busy: stop the client's input until it is idle
	// again, or end the input when the channel has ended.
	Channel::Result waitForBodyChannel(Client *client, Request *req, int consumed);

	// Requests per minute; null while the average is not known yet (-1).
	static Json::Value speedToJson(double perSecond, const char *averagedOver);

	static std::string joinLString(const LString *str);
};

} // namespace ServerKit

#include <ServerKit/HttpServerRequestObjects.h>
#include <ServerKit/HttpServerCycle.h>
#include <ServerKit/HttpServerInput.h>
#include <ServerKit/HttpServerResponses.h>
#include <ServerKit/HttpServerTimeouts.h>
#include <ServerKit/HttpServerInspection.h>

#undef SKH_LOG

#endif
