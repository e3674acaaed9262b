// HttpServer: responses and the end of a request. Writing responses, the
// simple and error responses, ending a request and keeping the connection
// alive or closing it once the output is flushed.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_RESPONSES_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_RESPONSES_H_

namespace ServerKit {

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::writeResponse(Client *client,
	const MemoryKit::mbuf &buffer)
{
	Request *req = client->currentRequest;
	req->responseBegun = true;
	req->lastDataSendTime = ev_now(this->getLoop());
	// Plain memory is copied by the output channel, so the caller's
	// bytes may go away after the call.
	client->output.feedWithoutRefGuard(buffer);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::writeResponse(Client *client, const char *data,
	unsigned int size)
{
	writeResponse(client, MemoryKit::mbuf(data, size));
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::writeResponse(Client *client,
	const StaticString &data)
{
	writeResponse(client, data.data(), data.size());
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::writeSimpleResponse(Client *client, int code,
	const HeaderTable *headers, const StaticString &body)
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::endWithErrorResponse(Client **client, Request **req,
	int code, const StaticString &body)
{
	HeaderTable headers(64);
	headers.insert((*req)->pool, "connection", "close");
	headers.insert((*req)->pool, "cache-control", "no-cache, no-store, must-revalidate");
	writeSimpleResponse(*client, code, &headers, body);
	endRequest(client, req);
}

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::writeDefault500Response(Client *client, Request *req) {
	(void) req;
	writeSimpleResponse(client, 500, NULL, DEFAULT_INTERNAL_SERVER_ERROR_BODY);
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::canKeepAlive(Request *req) const {
	return req->wantKeepAlive
		&& req->bodyFullyRead()
		&& (this->serverState == ParentClass::ACTIVE
			|| this->serverState == ParentClass::TOO_MANY_FDS);
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::endRequest(Client **_client, Request **_req) {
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::doneWithCurrentRequest(Client **_client) {
	Client *client = *_client;
	assert(client->currentRequest != NULL);
	Request *req = client->currentRequest;
	bool keepAlive = canKeepAlive(req);
	int nextRequestEarlyReadError = req->nextRequestEarlyReadError;
	// Answered before its body was read: the client may still be sending.
	bool inputLeftUnread = req->hasBody() && !req->bodyFullyRead()
		&& nextRequestEarlyReadError == 0;

	if (req->httpState != Request::WAITING_FOR_REFERENCES) {
		P_BUG("Expected req->httpState to be 8, got " << (int) req->httpState);
	}
	assert(req->pool != NULL);
	client->currentRequest = NULL;
	resetRequestPool(req);
	unrefRequest(req, __FILE__, __LINE__);

	if (keepAlive) {
		// Between two requests the connection may go to a less busy
		// thread, as long as nothing of the next one has come here.
		if (nextRequestEarlyReadError == 0 && !inputLeftUnread
		 && this->handOverIfBusy(_client))
		{
			return;
		}
		SKC_DEBUG3(client, "Keeping alive connection, handling next request");
		handleNextRequest(client);
		if (nextRequestEarlyReadError != 0 && client->currentRequest != NULL) {
			onClientDataReceived(client, MemoryKit::mbuf(), nextRequestEarlyReadError);
		}
	} else {
		SKC_DEBUG3(client, "Not keeping alive connection, disconnecting client");
		if (inputLeftUnread) {
			this->disconnectLingering(_client);
		} else {
			this->disconnect(_client);
		}
	}
}

template<typename DerivedServer, typename Client>
bool
HttpServer<DerivedServer, Client>::writeSmallSimpleResponse(Client *client,
	Request *req, int code, const HeaderTable *headers, const StaticString &body)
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

template<typename DerivedServer, typename Client>
void
HttpServer<DerivedServer, Client>::endWithParseErrorResponse(Client **client,
	Request **req)
{
	int code = (*req)->aux.parseError;
	switch (code) {
	case ERR_HTTP_VERSION_UNSUPPORTED:
	case ERR_LLHTTP_BASE - HPE_INVALID_VERSION:
		endWithErrorResponse(client, req, 505, "HTTP version not supported\n");
		break;
	case ERR_HEADER_FIELDS_TOO_LARGE:
		endWithErrorResponse(client, req, 431, getErrorDesc(code));
		break;
	default:
		endAsBadRequest(client, req, getErrorDesc(code));
		break;
	}
}

} // namespace ServerKit

#endif
