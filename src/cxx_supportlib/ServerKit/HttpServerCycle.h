// HttpServer: the request cycle of a connection. Beginning the next request,
// what arrives between two requests, the output being flushed, and the
// server's overrides of the base server's client hooks.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_CYCLE_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_CYCLE_H_

namespace ServerKit {

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::handleNextRequest(Client *client) {
	// A client must never be left without a current request: without
	// memory for one, it is disconnected.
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
	try {
		reinitializeRequest(client, req);
	} catch (const std::bad_alloc &) {
		SKC_LOG(::LoggingKit::ERROR, client, "Cannot prepare a request "
			"object: out of memory; disconnecting client");
		this->disconnect(&client);
		return;
	}
	// Input held back for this request (pipelined data) comes on a later
	// turn, or after the input channel's callback on the stack returns.
	client->input.start();
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::detectNextRequestEarlyReadError(Client *client,
	Request *req, const MemoryKit::mbuf &buffer, int errcode)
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::_onClientOutputDataFlushed(
	FileBufferedChannel *channel)
{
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onClientObjectCreated(Client *client) {
	ParentClass::onClientObjectCreated(client);
	client->output.dataFlushedCallback = _onClientOutputDataFlushed;
	// What a read of the request head touches next, after the client.
	client->input.prefetchReferred = prefetchCurrentRequest;
}

// Depth 1: the request's own fields, which the first read of its head
// touches (a derived request's are left out: they can be many lines).
// Depth 2: its header table's cells and the start of its pool, where the
// head's headers go.
template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::prefetchCurrentRequest(const void *client,
	unsigned int depth)
{
	const Request *req = static_cast<const Client *>(client)->currentRequest;
	if (req == NULL) {
		return;
	}
	if (depth == 1) {
		MemoryKit::prefetchForWriting(static_cast<const BaseHttpRequest *>(req),
			sizeof(BaseHttpRequest));
	} else {
		req->headers.prefetchCells();
		if (req->pool != NULL) {
			MemoryKit::prefetchForWriting(req->pool, REQUEST_POOL_PREFETCH);
		}
	}
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onClientAccepted(Client *client) {
	TRACE_POINT_WITH_DATA_FUNCTION(ParentClass::_getClientNameFromTracePoint, client);
	SKC_DEBUG3(client, "Event: onClientAccepted");
	ParentClass::onClientAccepted(client);
	handleNextRequest(client);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onClientDisconnecting(Client *client) {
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onUpdateStatistics() {
	ParentClass::onUpdateStatistics();
	double elapsed = this->getLoopTime() - this->lastStatisticsUpdateTime;
	double speed = (totalRequestsBegun - lastTotalRequestsBegun) / elapsed;
	requestBeginSpeed1m = expMovingAverage(requestBeginSpeed1m, speed,
		0.22092219194555585, -1);
	requestBeginSpeed1h = expMovingAverage(requestBeginSpeed1h, speed,
		0.0041520953856636345, -1);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::onFinalizeStatisticsUpdate() {
	ParentClass::onFinalizeStatisticsUpdate();
	lastTotalRequestsBegun = totalRequestsBegun;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::reinitializeClient(Client *client, int fd) {
	ParentClass::reinitializeClient(client, fd);
	client->requestsBegun = 0;
	assert(client->currentRequest == NULL);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::deinitializeClient(Client *client) {
	ParentClass::deinitializeClient(client);
	client->currentRequest = NULL;
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::compact(LoggingKit::Level logLevel) {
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

} // namespace ServerKit

#endif
