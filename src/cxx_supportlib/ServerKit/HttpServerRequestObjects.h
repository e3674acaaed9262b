// HttpServer: the request objects. The freelist, the reference counts (any
// thread; the last release is handed to the loop thread), and preparing and
// releasing an object for each message.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_REQUEST_OBJECTS_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_REQUEST_OBJECTS_H_

namespace ServerKit {

// Moves a request object through its life: it comes from the freelist or the heap, gets defaults
// for a message, borrows header parser state while a head is read, and ends up in its client's
// lingering list. When the last reference goes, it returns to the freelist or is deleted. The
// state field guards these steps: an object must be WAITING_FOR_REFERENCES when its count reaches
// zero and IN_FREELIST when it is checked out. The lists and counters have no lock, so they belong
// to the event loop thread.
template<typename DerivedServer, typename Client>
auto
HttpServer<DerivedServer, Client>::checkoutRequestObject(Client *client) -> Request * {
	if (freeRequests.first != NULL) {
		return checkoutRequestObjectFromFreelist();
	} else {
		return createNewRequestObject(client);
	}
}

template<typename DerivedServer, typename Client>
auto
HttpServer<DerivedServer, Client>::checkoutRequestObjectFromFreelist() -> Request * {
	assert(freeRequestCount > 0);
	SKS_DEBUG3("Checking out request object from freelist ("
		<< freeRequestCount << " -> " << (freeRequestCount - 1) << ")");
	Request *req = freeRequests.first;
	// The state stays IN_FREELIST on return; reinitializeRequest changes it when it prepares the
	// object for a message.
	if (req->httpState != Request::IN_FREELIST) {
		P_BUG("Expected request->httpState to be 9, got " << (int) req->httpState);
	}
	freeRequestCount--;
	freeRequests.first = req->nextRequest.next;
	// `last` holds the address of the final link. Once the list is empty it must point back at the
	// head, or it would still refer to a link inside the object just taken out.
	if (freeRequests.first == NULL) {
		freeRequests.last = &freeRequests.first;
	}
	req->nextRequest.next = NULL;
	return req;
}

template<typename DerivedServer, typename Client>
auto
HttpServer<DerivedServer, Client>::createNewRequestObject(Client *client) -> Request * {
	SKS_DEBUG3("Creating new request object");
	// Running out of memory gives NULL instead of an exception, so the result has to be checked
	// before use; the creation hook is then skipped.
	Request *req = new (std::nothrow) Request();
	if (req == NULL) {
		return NULL;
	}
	onRequestObjectCreated(client, req);
	return req;
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::addRequestToFreelist(Request *req) {
	// With a limit of 2, a third object is turned away. On false the object is unchanged and the
	// caller still has to destroy it.
	if (freeRequestCount >= httpConfigRlz.requestFreelistLimit) {
		return false;
	}
	// Inserted at the head, so the object released last is reused first.
	req->nextRequest.next = freeRequests.first;
	if (freeRequests.first == NULL) {
		freeRequests.last = &req->nextRequest.next;
	}
	freeRequests.first = req;
	freeRequestCount++;
	// The count arrives here as 0 and is set to 1 in advance: whoever checks the object out
	// already owns that reference. No other thread holds one, so relaxed order is enough.
	req->refcount.store(1, std::memory_order_relaxed);
	req->httpState = Request::IN_FREELIST;
	return true;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::deinitializeRequestAndAddToFreelist(Client *client,
	Request *req)
{
	assert(client->currentRequest == req);
	if (req->httpState == Request::WAITING_FOR_REFERENCES
	 || req->httpState == Request::FLUSHING_OUTPUT)
	{
		// Released by endRequest already (and, when flushing, already
		// lingering): releasing it again would list it twice.
		return;
	}
	// Remembered before the state is overwritten. Only while parsing headers does parseContext
	// hold a headerParser pointer; later the same storage may hold a chunked decoder's state,
	// which must not be released as a pointer.
	bool wasParsingHeaders = req->httpState == Request::PARSING_HEADERS;
	// A nested call from the hook returns above.
	req->httpState = Request::WAITING_FOR_REFERENCES;
	if (wasParsingHeaders) {
		releaseHeaderParserState(req);
	}
	deinitializeRequest(client, req);
	assert(req->ended());
	// Despite the method's name the object goes to the lingering list here. The reference of the
	// current request is not dropped either: doneWithCurrentRequest does that, and
	// requestReachedZeroRefcount then tries the freelist.
	client->lingeringRequests.insertHead(req);
	client->lingeringRequestCount++;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::refRequest(Request *req, const char *file,
	unsigned int line)
{
	// The caller must already hold a reference, which keeps the object alive, so the increment
	// needs no ordering. fetch_add returns the old count, hence the + 1 in the log.
	int oldRefcount = req->refcount.fetch_add(1, std::memory_order_relaxed);
	if (::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3) {
		logRequestRefcountChange(req, "increased", oldRefcount + 1, file, line);
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::unrefRequest(Request *req, const char *file,
	unsigned int line)
{
	// The name is taken while this reference still keeps the client.
	char clientName[16];
	// Read once, so that a change of log level in mid-call cannot lead to logging a name that was
	// never filled in.
	bool logging = ::LoggingKit::getLevel() >= ::LoggingKit::DEBUG3;
	if (logging) {
		this->getClientName(static_cast<Client *>(req->client), clientName,
			sizeof(clientName));
	}
	// acq_rel rather than release plus an acquire fence: the same ordering,
	// and one that race detectors can follow.
	int oldRefcount = req->refcount.fetch_sub(1, std::memory_order_acq_rel);
	assert(oldRefcount >= 1);
	if (logging) {
		P_LOG_AT(::LoggingKit::DEBUG3, file, line, "[Client " << clientName
			<< "] Request refcount decreased; it is now " << (oldRefcount - 1));
	}
	// When two threads drop a count of 2, one sees 2 and the other sees 1; just the latter cleans
	// up. The former must not touch the request any more.
	if (oldRefcount == 1) {
		if (this->ctx->libev->onEventLoopThread()) {
			requestReachedZeroRefcount(req);
		} else {
			passRequestToEventLoopThread(req);
		}
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onRequestObjectCreated(Client *client, Request *req) {
	(void) client;
	// Wiring that lasts for the object's whole life, including its stays in the freelist.
	// reinitializeRequest does not repeat it, so defaults for each message belong there instead.
	req->hooks.impl = &requestHooksImpl;
	req->hooks.userData = req;
	req->bodyChannel.setContext(this->ctx);
	req->bodyChannel.hooks = &req->hooks;
	req->bodyChannel.dataCallback = onRequestBodyChannelData;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::reinitializeRequest(Client *client, Request *req) {
	(void) client;
	// An error answered before the version is parsed, such as a 408 for a slow head, goes out with
	// these values, as HTTP/1.0.
	req->httpMajor = 1;
	req->httpMinor = 0;
	req->httpState = Request::PARSING_HEADERS;
	req->bodyType = Request::NO_BODY;
	req->method = HTTP_GET;
	req->wantKeepAlive = false;
	req->responseBegun = false;
	req->awaitingNextRequest = false;
	// The union may still hold a chunked decoder's state. The head's parser
	// state is taken when its first bytes arrive (beginRequestHead): a
	// connection idle between requests holds none, and the states in use
	// are the few recently released ones, still in the cache.
	req->parseContext.headerParser = NULL;
	// A recycled object usually brings its pool along; it has none if resetRequestPool had to give
	// it up. The exception leaves the request half prepared, so the caller must handle it.
	if (req->pool == NULL) {
		req->pool = cvn_create_pool(HTTP_REQUEST_POOL_SIZE);
		if (req->pool == NULL) {
			throw std::bad_alloc();
		}
	}
	cvn_lstr_init(&req->path);
	req->bodyChannel.reinitialize();
	req->aux.bodyInfo.contentLength = 0;
	req->bodyAlreadyRead = 0;
	req->lastDataReceiveTime = 0;
	// Its head is awaited from now on.
	req->waitingForClientSince = ev_now(this->getLoop());
	req->lastDataSendTime = 0;
	req->queryOffset = -1;
	req->pendingBodyError = 0;
	req->nextRequestEarlyReadError = 0;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::deinitializeRequest(Client *client, Request *req) {
	(void) client;
	// The path and headers are let go before the pool is reset, while memory they may have taken
	// from it is still valid.
	cvn_lstr_deinit(&req->path);
	releaseHeaders(req->headers);
	releaseHeaders(req->secureHeaders);
	// endRequest sets the pool to NULL around this call, so the reset waits until
	// doneWithCurrentRequest.
	if (req->pool != NULL) {
		resetRequestPool(req);
	}
	req->httpState = Request::WAITING_FOR_REFERENCES;
	req->bodyChannel.consumedCallback = NULL;
	req->bodyChannel.deinitialize();
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::logRequestRefcountChange(Request *req,
	const char *change, int refcount, const char *file, unsigned int line)
{
	char clientName[16];
	this->getClientName(static_cast<Client *>(req->client), clientName, sizeof(clientName));
	P_LOG_AT(::LoggingKit::DEBUG3, file, line, "[Client " << clientName
		<< "] Request refcount " << change << "; it is now " << refcount);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::requestReachedZeroRefcount(Request *req) {
	// Kept in a local variable because req->client is cleared below, while the log lines and the
	// final unrefClient still need it.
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
		// The count has already been raised by the insertion, so the old value is one less.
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
	// Must stay last: this gives up the request's hold on the client, which may not exist
	// afterwards.
	this->unrefClient(client, __FILE__, __LINE__);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::passRequestToEventLoopThread(Request *req) {
	// Raises the count from 0 again, and the bound copy keeps the request alive until the callback
	// has run. Meanwhile it remains in the lingering list, in the state that
	// requestReachedZeroRefcount expects.
	RequestRef ref(req, __FILE__, __LINE__);
	this->ctx->libev->runLater(boost::bind(
		passRequestToEventLoopThreadCallback, ref));
}

template<typename DerivedServer, typename Client>
auto
HttpServer<DerivedServer, Client>::takeHeaderParserState() -> HttpHeaderParserState * {
	HttpHeaderParserState *state = headerParserStatePool.construct();
	if (state == NULL) {
		throw std::bad_alloc();
	}
	headerParserStatesInUse++;
	return state;
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::beginRequestHead(Client **client, Request *req) {
	try {
		// If this throws, the pointer keeps the NULL set by reinitializeRequest, so a later
		// releaseHeaderParserState finds nothing to free. After false the caller must stop working
		// on the client.
		req->parseContext.headerParser = takeHeaderParserState();
	} catch (const std::bad_alloc &) {
		SKC_LOG(::LoggingKit::ERROR, *client, "Cannot prepare a request "
			"object: out of memory; disconnecting client");
		this->disconnect(client);
		return false;
	}
	createRequestHeaderParser(this->ctx, req).initialize();
	return true;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::releaseHeaderParserState(Request *req) {
	// Valid only while parseContext holds the header parser. The pointer is cleared afterwards,
	// which makes a second call harmless and keeps the in-use counter right.
	HttpHeaderParserState *state = req->parseContext.headerParser;
	if (state != NULL) {
		state->releaseCurrentHeader();
		headerParserStatePool.destroy(state);
		headerParserStatesInUse--;
		req->parseContext.headerParser = NULL;
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::resetRequestPool(Request *req) {
	// A pool that cannot be reset is destroyed; the NULL makes reinitializeRequest create a new
	// one.
	if (req->pool != NULL && !cvn_reset_pool(req->pool, HTTP_REQUEST_POOL_SIZE)) {
		cvn_destroy_pool(req->pool);
		req->pool = NULL;
	}
}

} // namespace ServerKit

#endif
