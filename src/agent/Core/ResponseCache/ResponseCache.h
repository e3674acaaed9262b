// ResponseCache: the storage and the HTTP caching rules behind the
// turbocache. Decides from a request whether it may be answered from the
// cache (and under which key), from the application's response whether it
// may be stored and until when, and which entries an unsafe request
// invalidates. Keys are made of scheme, host, path, in multi-application
// mode the application group, and optionally one cookie of the request.
//
// A response that sets a cookie is never stored, so that one visitor's
// cookie is never replayed to another. Log lines never show the value of
// the cookie a key varies by.
//
// A template over the request type (Core::Request in the controller).
// Keys and contiguous header copies are allocated in the request's region
// pool; the slots are part of the object. Owned by one controller's
// turbocache and used only on that controller's event-loop thread.
#ifndef _CORVANE_CORE_RESPONSE_CACHE_H_
#define _CORVANE_CORE_RESPONSE_CACHE_H_

#include <string>
#include <llhttp.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/LString.h>
#include <ServerKit/CookieUtils.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpHeaderNames.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/ResponseCache/ResponseCacheRules.h"
#include "Core/ResponseCache/ResponseCacheStorage.h"

namespace Core {

template<typename Request>
class ResponseCache: public ResponseCacheStorage {
public:
	ResponseCache();

	// Gives the request its cache key (`turboCacheKey`) and notes its
	// Cache-Control (`cacheControlHeader`) or Pragma (`hasPragma`) and its
	// vary-cookie value. False, key empty, for an upgraded request, one
	// without Host, one whose key would exceed MAX_KEY_LENGTH and, in
	// multi-application mode, one without an application group name.
	// `controller` gives the mode and the group header's hashed name.
	template<typename Controller>
	bool prepareRequest(Controller *controller, Request *req);

	// GET or HEAD without Cache-Control and without Pragma.
	bool requestAllowsFetching(const Request *req) const;
	// Any method but GET (HEAD included).
	bool requestAllowsInvalidating(const Request *req) const;

	// Counts a fetch; the fresh entry of the request's key, or a miss:
	// NOT_FOUND, or NOT_FRESH (counted as a hit; the slot is freed).
	// `now`: loop time in seconds. REQUIRES: prepareRequest() gave a key.
	Entry fetch(Request *req, double now);

	// Whether the application's response (req->appResponse) may be stored;
	// notes its Cache-Control, Expires and Last-Modified headers. Refuses
	// a response that sets a cookie; the caller counts every refusal as a
	// store attempt (as for every ineligible response).
	bool prepareRequestForStoring(Request *req);

	// Counts a store attempt and reserves the slot of the request's key
	// (evicting the oldest entry for a new key); the caller copies the
	// head and body bytes into it. An invalid entry when a size exceeds its
	// slot, the Date or Expires header does not parse, the response must
	// not be stored (no freshness, or it sets a cookie).
	// REQUIRES: prepareRequestForStoring() returned true for the response.
	Entry store(Request *req, double now, unsigned int headerSize, unsigned int bodySize);

	// Invalidates the request's key and the keys that the response's
	// Location and Content-Location headers name on the same host.
	void invalidate(Request *req);

	bool isFresh(const Entry &entry, double now) const {
		return now < entry.body->expiryDate;
	}

	// The request's key C-escaped for a log line, its vary-cookie value
	// shown as "[REDACTED]".
	static std::string describeKey(const Request *req);

private:
	HashedStaticString CACHE_CONTROL;
	HashedStaticString PRAGMA;
	HashedStaticString AUTHORIZATION;
	HashedStaticString VARY;
	HashedStaticString WWW_AUTHENTICATE;
	HashedStaticString X_SENDFILE;
	HashedStaticString X_ACCEL_REDIRECT;
	HashedStaticString EXPIRES;
	HashedStaticString LAST_MODIFIED;
	HashedStaticString LOCATION;
	HashedStaticString CONTENT_LOCATION;
	HashedStaticString COOKIE;
	HashedStaticString CORVANE_VARY_TURBOCACHE_COOKIE;

	static StaticString pathOf(const Request *req) {
		return StaticString(req->path.head->data, req->path.size);
	}

	// Where the vary-cookie value starts in the key (it comes last); 0 when
	// there is none.
	static unsigned int keyCookieOffset(const Request *req) {
		if (req->varyCookieValue == NULL) {
			return 0;
		}
		return req->turboCacheKey.size() - req->varyCookieValue->size;
	}

	bool setsCookie(const Request *req) const;
	const LString *varyCookieName(Request *req) const;
	void invalidateLocation(Request *req, const HashedStaticString &headerName);
	void invalidatePath(Request *req, bool https, const StaticString &path);
};


/***** Inline definitions *****/

template<typename Request>
ResponseCache<Request>::ResponseCache()
	: CACHE_CONTROL("cache-control"),
	  PRAGMA("pragma"),
	  AUTHORIZATION("authorization"),
	  VARY("vary"),
	  WWW_AUTHENTICATE("www-authenticate"),
	  X_SENDFILE("x-sendfile"),
	  X_ACCEL_REDIRECT("x-accel-redirect"),
	  EXPIRES("expires"),
	  LAST_MODIFIED("last-modified"),
	  LOCATION("location"),
	  CONTENT_LOCATION("content-location"),
	  COOKIE("cookie"),
	  CORVANE_VARY_TURBOCACHE_COOKIE("!~CORVANE_VARY_TURBOCACHE_COOKIE")
	{ }

template<typename Request>
template<typename Controller>
bool
ResponseCache<Request>::prepareRequest(Controller *controller, Request *req) {
	if (req->upgraded() || req->hostHeader == NULL) {
		return false;
	}

	ResponseCacheRules::KeyParts parts;
	parts.https = req->https;
	parts.host = req->hostHeader;
	parts.path = pathOf(req);
	parts.groupName = NULL;
	if (!controller->mainConfig.singleAppMode) {
		// Two applications reached under one host and path stay apart.
		parts.groupName = req->secureHeaders.lookup(controller->CORVANE_APP_GROUP_NAME);
		if (parts.groupName == NULL || parts.groupName->size == 0) {
			return false;
		}
	}

	const LString *cookieName = varyCookieName(req);
	const LString *cookieHeader = req->headers.lookup(COOKIE);
	if (cookieName != NULL && cookieHeader != NULL) {
		req->varyCookieValue = ServerKit::findCookie(req->pool, cookieHeader, cookieName);
	}
	parts.varyCookie = req->varyCookieValue;

	unsigned int keyLength = ResponseCacheRules::calculateKeyLength(parts);
	if (keyLength == 0) {
		req->turboCacheKey = HashedStaticString();
		return false;
	}
	req->cacheControlHeader = req->headers.lookup(CACHE_CONTROL);
	if (req->cacheControlHeader == NULL) {
		req->hasPragma = req->headers.lookup(PRAGMA) != NULL;
	}
	char *key = static_cast<char *>(cvn_pnalloc(req->pool, keyLength));
	ResponseCacheRules::generateKey(parts, key, keyLength);
	req->turboCacheKey = HashedStaticString(key, keyLength);
	return true;
}

template<typename Request>
const LString *
ResponseCache<Request>::varyCookieName(Request *req) const {
	const LString *name = req->secureHeaders.lookup(CORVANE_VARY_TURBOCACHE_COOKIE);
	if (name == NULL && !req->requestConfig->defaultVaryTurbocacheByCookie.empty()) {
		name = cvn_lstr_create(req->pool, req->requestConfig->defaultVaryTurbocacheByCookie);
	}
	return name;
}

template<typename Request>
bool
ResponseCache<Request>::requestAllowsFetching(const Request *req) const {
	return (req->method == HTTP_GET || req->method == HTTP_HEAD)
		&& req->cacheControlHeader == NULL
		&& !req->hasPragma;
}

template<typename Request>
bool
ResponseCache<Request>::requestAllowsInvalidating(const Request *req) const {
	return req->method != HTTP_GET;
}

template<typename Request>
typename ResponseCache<Request>::Entry
ResponseCache<Request>::fetch(Request *req, double now) {
	fetches++;
	if (fetches == 0) {
		// Wrapped: keep the ratio meaningful.
		fetches = 1;
		hits = 0;
	}
	Entry entry = lookup(req->turboCacheKey);
	if (!entry.valid()) {
		return entry;
	}
	hits++;
	if (!isFresh(entry, now)) {
		entry.header->valid = false;
		Entry miss;
		miss.cacheMissReason = NOT_FRESH;
		return miss;
	}
	return entry;
}

template<typename Request>
bool
ResponseCache<Request>::setsCookie(const Request *req) const {
	// Normally moved to `setCookie` by then; the table is checked as well.
	return req->appResponse.setCookie != NULL
		|| req->appResponse.headers.lookup(ServerKit::HTTP_SET_COOKIE) != NULL;
}

template<typename Request>
bool
ResponseCache<Request>::prepareRequestForStoring(Request *req) {
	auto &resp = req->appResponse;
	if (!ResponseCacheRules::statusCodeIsCacheableByDefault(resp.statusCode)
		|| setsCookie(req))
	{
		return false;
	}

	resp.cacheControlHeader = resp.headers.lookup(CACHE_CONTROL);
	if (resp.cacheControlHeader != NULL && resp.cacheControlHeader->size > 0) {
		resp.cacheControlHeader = cvn_lstr_make_contiguous(resp.cacheControlHeader, req->pool);
		for (const char *directive: { "no-store", "private", "no-cache" }) {
			if (ResponseCacheRules::containsDirective(resp.cacheControlHeader,
				req->pool, directive))
			{
				return false;
			}
		}
	}

	if (req->headers.lookup(AUTHORIZATION) != NULL
		|| resp.headers.lookup(VARY) != NULL
		|| resp.headers.lookup(WWW_AUTHENTICATE) != NULL
		|| resp.headers.lookup(X_SENDFILE) != NULL
		|| resp.headers.lookup(X_ACCEL_REDIRECT) != NULL)
	{
		return false;
	}

	resp.expiresHeader = resp.headers.lookup(EXPIRES);
	if (resp.expiresHeader != NULL) {
		resp.expiresHeader = cvn_lstr_make_contiguous(resp.expiresHeader, req->pool);
	} else {
		resp.lastModifiedHeader = resp.headers.lookup(LAST_MODIFIED);
		if (resp.lastModifiedHeader != NULL) {
			resp.lastModifiedHeader = cvn_lstr_make_contiguous(
				resp.lastModifiedHeader, req->pool);
		}
	}
	return resp.cacheControlHeader != NULL || resp.expiresHeader != NULL;
}

template<typename Request>
typename ResponseCache<Request>::Entry
ResponseCache<Request>::store(Request *req, double now, unsigned int headerSize,
	unsigned int bodySize)
{
	stores++;
	if (headerSize > MAX_HEADER_SIZE || bodySize > MAX_BODY_SIZE || setsCookie(req)) {
		return Entry();
	}
	const auto &resp = req->appResponse;
	time_t date = ResponseCacheRules::parseDate(req->pool, resp.dateHeader, now);
	if (date == -1) {
		return Entry();
	}
	time_t expiryDate = ResponseCacheRules::determineExpiryDate(req->pool,
		resp.cacheControlHeader, resp.expiresHeader, resp.lastModifiedHeader, now);
	if (expiryDate == -1) {
		return Entry();
	}

	Entry entry = reserve(req->turboCacheKey, keyCookieOffset(req));
	entry.header->date = date;
	entry.body->expiryDate = expiryDate;
	entry.body->httpHeaderSize = headerSize;
	entry.body->httpBodySize = bodySize;
	storeSuccesses++;
	return entry;
}

template<typename Request>
void
ResponseCache<Request>::invalidate(Request *req) {
	invalidateKey(req->turboCacheKey);
	invalidateLocation(req, LOCATION);
	invalidateLocation(req, CONTENT_LOCATION);
}

template<typename Request>
void
ResponseCache<Request>::invalidateLocation(Request *req, const HashedStaticString &headerName) {
	const LString *value = req->appResponse.headers.lookup(headerName);
	if (value == NULL || value->size == 0) {
		return;
	}
	value = cvn_lstr_make_contiguous(value, req->pool);
	StaticString location(value->head->data, value->size);

	if (location[0] == '/') {
		invalidatePath(req, req->https, location);
		return;
	}
	ResponseCacheRules::AbsoluteUrl url;
	if (!ResponseCacheRules::parseAbsoluteUrl(location, url)
		|| !ResponseCacheRules::equalsIgnoringCase(url.hostWithPort, req->hostHeader))
	{
		return;
	}
	invalidatePath(req, url.hasScheme ? url.https : req->https, url.path);
}

// The request's key with another scheme and path: what follows the path
// in the request's key (group name, cookie value) is kept.
template<typename Request>
void
ResponseCache<Request>::invalidatePath(Request *req, bool https, const StaticString &path) {
	const StaticString &requestKey = req->turboCacheKey;
	StaticString tail = requestKey.substr(2 + req->hostHeader->size + req->path.size);
	unsigned int length = 2 + req->hostHeader->size + path.size() + tail.size();
	if (length > MAX_KEY_LENGTH) {
		return;
	}
	char *key = static_cast<char *>(cvn_pnalloc(req->pool, length));
	char *pos = key;
	const char *end = key + length;
	pos = appendData(pos, end, https ? "S" : "H", 1);
	pos = appendData(pos, end, req->hostHeader);
	pos = appendData(pos, end, "\n", 1);
	pos = appendData(pos, end, path.data(), path.size());
	appendData(pos, end, tail.data(), tail.size());
	invalidateKey(HashedStaticString(key, length));
}

template<typename Request>
std::string
ResponseCache<Request>::describeKey(const Request *req) {
	return formatKeyForLog(req->turboCacheKey, keyCookieOffset(req));
}

} // namespace Core

#endif
