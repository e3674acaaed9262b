// The controller's additions to the server kit's JSON state reports.
#include "Core/Controller/Controller.h"

#include <ServerKit/Errors.h>
#include <SystemTools/SystemTime.h>
#include <Utils/JsonUtils.h>

namespace Core {

// A ratio with an empty divisor is written as 0, so the report stays
// plain numeric JSON.
static double
ratio(boost::uint32_t part, boost::uint32_t whole) {
	// The cast comes before the division: 3 hits in 4 fetches give 0.75, where integer division
	// would give 0.
	return whole == 0 ? 0.0 : (double) part / (double) whole;
}

Json::Value
Controller::inspectStateAsJson() const {
	Json::Value doc = ParentClass::inspectStateAsJson();
	// With turbocaching disabled the whole section is absent, so a reader of the report must not
	// take its presence for granted.
	if (turboCaching.isEnabled()) {
		const ResponseCacheStorage &cache = turboCaching.responseCache;
		Json::Value subdoc;
		subdoc["fetches"] = cache.fetches;
		subdoc["hits"] = cache.hits;
		subdoc["hit_ratio"] = ratio(cache.hits, cache.fetches);
		subdoc["stores"] = cache.stores;
		subdoc["store_successes"] = cache.storeSuccesses;
		subdoc["store_success_ratio"] = ratio(cache.storeSuccesses, cache.stores);
		doc["turbocaching"] = subdoc;
	}
	return doc;
}

Json::Value
Controller::inspectClientStateAsJson(const Client *client) const {
	Json::Value doc = ParentClass::inspectClientStateAsJson(client);
	// connectedAt was read from the event loop's clock in onClientAccepted(), so the loop's
	// current time goes along as its reference, next to the system clock.
	doc["connected_at"] = evTimeToJson(client->connectedAt, ev_now(getLoop()),
		SystemTime::getUsec());
	return doc;
}

static void
addAppResponseState(Json::Value &doc, const AppResponse &resp) {
	doc["app_response_http_state"] = resp.getHttpStateString();
	// Until the response has begun, its state string is all that is reported.
	if (!resp.begun()) {
		return;
	}
	doc["app_response_http_major"] = resp.httpMajor;
	doc["app_response_http_minor"] = resp.httpMinor;
	doc["app_response_want_keep_alive"] = (bool) resp.wantKeepAlive;
	doc["app_response_body_type"] = resp.getBodyTypeString();
	doc["app_response_body_fully_read"] = resp.bodyFullyRead();
	doc["app_response_body_already_read"] = byteSizeToJson(resp.bodyAlreadyRead);
	// The state is tested before the body type, so aux.parseError is read only in the ERROR state
	// and aux.bodyInfo only outside it. A failed response therefore reports its error but no
	// length or end chunk.
	if (resp.httpState == AppResponse::ERROR) {
		doc["app_response_parse_error"] = ServerKit::getErrorDesc(resp.aux.parseError);
	} else if (resp.bodyType == AppResponse::CONTENT_LENGTH) {
		doc["app_response_content_length"] =
			byteSizeToJson(resp.aux.bodyInfo.contentLength);
	} else if (resp.bodyType == AppResponse::CHUNKED) {
		doc["app_response_end_chunk_reached"] = (bool) resp.aux.bodyInfo.endChunkReached;
	}
}

static Json::Value
sessionStateAsJson(const ApplicationPool2::AbstractSession &session) {
	Json::Value doc;
	// A closed session is reported by that fact alone; its process is not asked for a pid or
	// gupid.
	if (session.isClosed()) {
		doc["closed"] = true;
	} else {
		doc["pid"] = (Json::Int) session.getPid();
		doc["gupid"] = session.getGupid().toString();
	}
	return doc;
}

Json::Value
Controller::inspectRequestStateAsJson(const Request *req) const {
	Json::Value doc = ParentClass::inspectRequestStateAsJson(req);
	// reinitializeRequest() sets startedAt to 0, which here means that no start time was recorded;
	// converting it would report a bogus time.
	if (req->startedAt != 0) {
		doc["started_at"] = evTimeToJson(req->startedAt, ev_now(getLoop()),
			SystemTime::getUsec());
	}
	doc["state"] = req->getStateString();
	if (req->stickySession) {
		doc["sticky_session_id"] = req->poolOptions.stickySessionId;
	}
	doc["sticky_session"] = (bool) req->stickySession;
	doc["session_checkout_try"] = (Json::Int) req->sessionCheckoutTry;
	doc["flags"]["dechunk_response"] = (bool) req->dechunkResponse;
	doc["flags"]["request_body_buffering"] = (bool) req->requestBodyBuffering;
	doc["flags"]["https"] = (bool) req->https;
	if (req->requestBodyBuffering) {
		doc["body_bytes_buffered"] = byteSizeToJson(req->bodyBytesBuffered);
	}
	// The session is a null pointer while the request holds none, so it must be tested before it
	// is dereferenced.
	if (req->session != nullptr) {
		doc["session"] = sessionStateAsJson(*req->session);
	}
	// reinitializeRequest() and deinitializeRequest() both clear this flag, so a request that has
	// not yet been sent to the application does not report response fields that were never set up.
	if (req->appResponseInitialized) {
		addAppResponseState(doc, req->appResponse);
	}
	doc["app_source_state"] = req->appSource.inspectAsJson();
	doc["app_sink_state"] = req->appSink.inspectAsJson();
	return doc;
}

} // namespace Core
