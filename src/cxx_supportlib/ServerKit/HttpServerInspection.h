// HttpServer: the JSON state documents of the server, a client and a
// request.
//
// Part of ServerKit/HttpServer.h, which includes it; not to be included on
// its own.
#ifndef _CORVANE_SERVER_KIT_HTTP_SERVER_INSPECTION_H_
#define _CORVANE_SERVER_KIT_HTTP_SERVER_INSPECTION_H_

namespace ServerKit {

// Builds the state documents in layers: the server's and the client's start from the parent
// class's document and add HTTP fields to it, and the client's nests that of its current request.
// A request that has not begun reports just its reference count and state, because the fields
// after those describe a head that has arrived. Small helpers turn rates per second into rates per
// minute and join chained strings.
template<typename DerivedServer, typename Client>
Json::Value
HttpServer<DerivedServer, Client>::inspectStateAsJson() const {
	Json::Value doc = ParentClass::inspectStateAsJson();
	doc["free_request_count"] = freeRequestCount;
	doc["total_requests_begun"] = (Json::UInt64) totalRequestsBegun;
	doc["request_begin_speed"]["1m"] = speedToJson(requestBeginSpeed1m, "1 minute");
	doc["request_begin_speed"]["1h"] = speedToJson(requestBeginSpeed1h, "1 hour");
	doc["client_timeouts"] = inspectClientTimeoutsAsJson();
	return doc;
}

template<typename DerivedServer, typename Client>
Json::Value
HttpServer<DerivedServer, Client>::inspectClientStateAsJson(const Client *client) const {
	Json::Value doc = ParentClass::inspectClientStateAsJson(client);
	// doneWithCurrentRequest sets this to NULL; the key is then left out rather than given as
	// null.
	if (client->currentRequest != NULL) {
		doc["current_request"] = inspectRequestStateAsJson(client->currentRequest);
	}
	doc["requests_begun"] = client->requestsBegun;
	doc["lingering_request_count"] = client->lingeringRequestCount;
	return doc;
}

template<typename DerivedServer, typename Client>
Json::Value
HttpServer<DerivedServer, Client>::inspectRequestStateAsJson(const Request *req) const {
	assert(req->httpState != Request::IN_FREELIST);
	Json::Value doc;
	// Other threads may take or drop references at this moment, so the number is a snapshot and
	// must not decide anything.
	doc["refcount"] = req->refcount.load(std::memory_order_relaxed);
	doc["http_state"] = req->getHttpStateString();
	if (!req->begun()) {
		return doc;
	}

	// writeResponse stores times from the loop's cached clock, so they are compared with that
	// clock; the system time goes along for the conversion.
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
	// The error state is tested first because aux.parseError has a meaning only there; the other
	// branches read aux.bodyInfo, chosen by the body type.
	if (req->httpState == Request::ERROR) {
		doc["parse_error"] = getErrorDesc(req->aux.parseError);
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

template<typename DerivedServer, typename Client>
Json::Value
HttpServer<DerivedServer, Client>::speedToJson(double perSecond,
	const char *averagedOver)
{
	// -1 is also passed below as the marker value, so it must not be scaled to -60. A rate of 2.5
	// per second becomes 150 per minute.
	double value = (perSecond == -1) ? -1 : capFloatPrecision(perSecond * 60);
	return averageSpeedToJson(value, "minute", averagedOver, -1);
}

template<typename DerivedServer, typename Client>
std::string
HttpServer<DerivedServer, Client>::joinLString(const LString *str) {
	std::string result;
	result.reserve(str->size);
	// Parts "/fo" and "o" give "/foo"; a string without parts gives an empty result.
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		result.append(part->data, part->size);
	}
	return result;
}

} // namespace ServerKit

#endif
