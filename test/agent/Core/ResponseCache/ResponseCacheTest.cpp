// The response cache as a pure table: keys, which requests may fetch,
// which responses are stored and for how long, eviction, invalidation by
// unsafe requests, the counters and the inspection lines.
#include <gtest/gtest.h>

#include <string>
#include "ResponseCacheFixture.h"

using namespace Core;
using namespace std;
using namespace ResponseCacheTest;

namespace {

string
keyOf(const Request *req) {
	return string(req->turboCacheKey.data(), req->turboCacheKey.size());
}

struct KeyCase {
	const char *name;
	Json::Value config;
	string method;
	string path;
	HeaderList headers;
	HeaderList secure;
	string group;
	// Empty: not cacheable.
	string key;
	// The request text cannot express the scheme, so the test sets it on the parsed request.
	bool https = false;
};

// Turns multi-app mode off, which makes the fixture pass a single-app schema and an app
// configuration to the controller as well.
Json::Value
singleApp(const char *varyCookie = NULL) {
	Json::Value config;
	config["multi_app"] = false;
	if (varyCookie != NULL) {
		config["vary_turbocache_by_cookie"] = varyCookie;
	}
	return config;
}

Json::Value
varyByCookie(const char *name) {
	Json::Value config;
	config["vary_turbocache_by_cookie"] = name;
	return config;
}

TEST(ResponseCacheKeyTest, KeysAndTheirBound) {
	// Multi-app: "H" + host + "\n" + "/" + "\n" + "app" is host + 7 bytes.
	const string host249(249, 'h'), host250(250, 'h');
	const HeaderList host = { { "Host", "example.com" } };
	// A key is the scheme letter (H or S), the host, a newline and the path with its query, then a
	// newline and the group in multi-app mode, then a newline and the value of the vary cookie. A
	// cookie that the request lacks adds nothing, not even its newline. The limit is 256 bytes: a
	// host of 249 gives 249 + 7 = 256, one of 250 gives 257 and no key.
	const KeyCase cases[] = {
		{ "multi-app key carries the group", Json::Value(), "GET", "/a?b=1", host, {}, "app",
		  "Hexample.com\n/a?b=1\napp" },
		{ "another group, another key", Json::Value(), "GET", "/a?b=1", host, {}, "other",
		  "Hexample.com\n/a?b=1\nother" },
		{ "multi-app without a group is not cacheable", Json::Value(), "GET", "/", host, {}, "",
		  "" },
		{ "single-app key has no group", singleApp(), "GET", "/a", host, {}, "", "Hexample.com\n/a" },
		{ "HTTPS", singleApp(), "GET", "/a", host, {}, "", "Sexample.com\n/a", true },
		{ "no Host", singleApp(), "GET", "/a", {}, {}, "", "" },
		{ "256 bytes are cacheable", Json::Value(), "GET", "/", { { "Host", host249 } }, {}, "app",
		  "H" + host249 + "\n/\napp" },
		{ "257 bytes are not", Json::Value(), "GET", "/", { { "Host", host250 } }, {}, "app", "" },
		{ "vary cookie from the secure header comes last", Json::Value(), "GET", "/",
		  { { "Host", "example.com" }, { "Cookie", "a=1; lang=nl; z=2" } },
		  { { "CORVANE_VARY_TURBOCACHE_COOKIE", "lang" } }, "app", "Hexample.com\n/\napp\nnl" },
		{ "vary cookie from the configuration", varyByCookie("lang"), "GET", "/",
		  { { "Host", "example.com" }, { "Cookie", "lang=de" } }, {}, "app",
		  "Hexample.com\n/\napp\nde" },
		{ "the secure header wins over the configuration", varyByCookie("lang"), "GET", "/",
		  { { "Host", "example.com" }, { "Cookie", "lang=de; cur=eur" } },
		  { { "CORVANE_VARY_TURBOCACHE_COOKIE", "cur" } }, "app", "Hexample.com\n/\napp\neur" },
		{ "vary cookie absent from the request", varyByCookie("lang"), "GET", "/",
		  { { "Host", "example.com" }, { "Cookie", "x=1" } }, {}, "app", "Hexample.com\n/\napp" },
	};
	for (const KeyCase &c: cases) {
		SCOPED_TRACE(c.name);
		Fixture f(c.config);
		Request *req = f.request(c.method, c.path, c.headers, c.secure, c.group);
		// Set before prepareRequest(), since the scheme is part of the key.
		req->https = c.https;
		bool cacheable = f.cache->prepareRequest(f.controller.get(), req);
		EXPECT_EQ(!c.key.empty(), cacheable);
		// A refused request must also be left with an empty key, because `c.key` is empty in those
		// cases.
		EXPECT_EQ(c.key, keyOf(req));
		if (cacheable) {
			EXPECT_EQ(HashedStaticString(c.key).hash(), req->turboCacheKey.hash());
		}
	}
}

// The request has a Host and the default group, which would be enough for a key, so the upgrade
// alone has to be what refuses it.
TEST(ResponseCacheKeyTest, UpgradedRequestIsNotCacheable) {
	Fixture f;
	Request *req = f.request("GET", "/ws", { { "Host", "example.com" },
		{ "Connection", "Upgrade" }, { "Upgrade", "websocket" } });
	ASSERT_TRUE(req->upgraded());
	EXPECT_FALSE(f.cache->prepareRequest(f.controller.get(), req));
	EXPECT_TRUE(req->turboCacheKey.empty());
}

TEST(ResponseCacheRequestTest, WhichRequestsFetchAndWhichInvalidate) {
	struct Case {
		const char *name;
		string method;
		HeaderList headers;
		bool fetches;
		bool invalidates;
	} cases[] = {
		{ "plain GET", "GET", {}, true, false },
		{ "HEAD", "HEAD", {}, true, true },
		{ "POST", "POST", { { "Content-Length", "0" } }, false, true },
		{ "DELETE", "DELETE", {}, false, true },
		{ "GET with any Cache-Control", "GET", { { "Cache-Control", "max-stale" } }, false, false },
		{ "GET with an empty Cache-Control", "GET", { { "Cache-Control", "" } }, false, false },
		{ "GET with Pragma", "GET", { { "Pragma", "no-cache" } }, false, false },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		HeaderList headers = c.headers;
		headers.push_back({ "Host", "example.com" });
		Request *req = f.request(c.method, "/", headers);
		ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), req));
		EXPECT_EQ(c.fetches, f.cache->requestAllowsFetching(req));
		EXPECT_EQ(c.invalidates, f.cache->requestAllowsInvalidating(req));
	}
}

// Lines in `headers` must bring their own CRLF, since nothing is put between them and
// Content-Length. That length is only text here; the body size that the cache judges is handed to
// store() separately.
string
head(const string &status, const string &headers) {
	return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: 10\r\n\r\n";
}

TEST(ResponseCacheStoreTest, WhichResponsesAreStoredAndForHowLong) {
	// With Cache-Control: public and no stated lifetime, the expected freshness is a tenth of the
	// time since Last-Modified: 3600 / 10 = 360 seconds.
	const string oneHourAgo = httpDate((time_t) NOW - 3600);
	const string inAMinute = httpDate((time_t) NOW + 60);
	// The expected lifetime comes from s-maxage if present, else from max-age, else from Expires,
	// and only then from a guess: a tenth of the age by Last-Modified, 1 second if that date
	// cannot be parsed, 10 seconds without one. A response with neither Cache-Control nor Expires
	// is not stored, nor is one whose chosen lifetime is zero or has no number.
	struct Case {
		const char *name;
		string response;
		// -1: not stored.
		long long freshFor;
		HeaderList requestHeaders = {};
		// Sizes are passed to store() instead of being measured from `response`, so the edges can
		// be tested without data of that length: 4096 bytes of head and 32768 of body are
		// accepted, one byte more of either is refused.
		unsigned int headerSize = 100;
		unsigned int bodySize = 10;
	} cases[] = {
		{ "max-age 60", head("200 OK", "Cache-Control: max-age=60\r\n"), 60 },
		{ "max-age 0", head("200 OK", "Cache-Control: max-age=0\r\n"), -1 },
		{ "max-age without a number", head("200 OK", "Cache-Control: max-age=\r\n"), -1 },
		{ "max-age at the very end", head("200 OK", "Cache-Control: public, max-age\r\n"), -1 },
		{ "public alone gives 10 s", head("200 OK", "Cache-Control: public\r\n"), 10 },
		{ "empty Cache-Control gives 10 s", head("200 OK", "Cache-Control:\r\n"), 10 },
		{ "Expires", head("200 OK", "Expires: " + inAMinute + "\r\n"), 60 },
		{ "unparsable Expires", head("200 OK", "Expires: soon\r\n"), -1 },
		{ "Last-Modified an hour old", head("200 OK",
		  "Cache-Control: public\r\nLast-Modified: " + oneHourAgo + "\r\n"), 360 },
		{ "unparsable Last-Modified", head("200 OK",
		  "Cache-Control: public\r\nLast-Modified: yesterday\r\n"), 1 },
		{ "Last-Modified alone", head("200 OK", "Last-Modified: " + oneHourAgo + "\r\n"), -1 },
		{ "neither Cache-Control nor Expires", head("200 OK", ""), -1 },
		{ "206", head("206 Partial Content", "Cache-Control: max-age=60\r\n"), -1 },
		{ "302", head("302 Found", "Cache-Control: max-age=60\r\nLocation: /x\r\n"), -1 },
		{ "404", head("404 Not Found", "Cache-Control: max-age=60\r\n"), 60 },
		{ "301", head("301 Moved Permanently",
		  "Cache-Control: max-age=60\r\nLocation: /x\r\n"), 60 },
		{ "Set-Cookie", head("200 OK",
		  "Cache-Control: max-age=60\r\nSet-Cookie: session=abc\r\n"), -1 },
		{ "no-store", head("200 OK", "Cache-Control: public, no-store\r\n"), -1 },
		{ "private", head("200 OK", "Cache-Control: private, max-age=60\r\n"), -1 },
		{ "no-cache", head("200 OK", "Cache-Control: no-cache\r\n"), -1 },
		{ "directives in any case", head("200 OK", "Cache-Control: Private, max-age=60\r\n"), -1 },
		{ "max-age in any case", head("200 OK", "Cache-Control: MAX-AGE=30\r\n"), 30 },
		{ "max-age 0 overrides Expires", head("200 OK",
		  "Cache-Control: max-age=0\r\nExpires: " + inAMinute + "\r\n"), -1 },
		// A shared cache: s-maxage rules over max-age and Expires.
		{ "s-maxage 0 overrides max-age", head("200 OK",
		  "Cache-Control: public, max-age=60, s-maxage=0\r\n"), -1 },
		{ "s-maxage 30 overrides max-age 0", head("200 OK",
		  "Cache-Control: max-age=0, s-maxage=30\r\n"), 30 },
		{ "s-maxage in any case, before max-age", head("200 OK",
		  "Cache-Control: S-MaxAge=20, max-age=60\r\n"), 20 },
		{ "s-maxage overrides Expires", head("200 OK",
		  "Cache-Control: s-maxage=5\r\nExpires: " + inAMinute + "\r\n"), 5 },
		{ "s-maxage without a number", head("200 OK",
		  "Cache-Control: max-age=60, s-maxage=\r\n"), -1 },
		{ "proxy-revalidate while fresh", head("200 OK",
		  "Cache-Control: max-age=60, proxy-revalidate\r\n"), 60 },
		{ "Vary", head("200 OK", "Cache-Control: max-age=60\r\nVary: Accept\r\n"), -1 },
		{ "WWW-Authenticate", head("200 OK",
		  "Cache-Control: max-age=60\r\nWWW-Authenticate: Basic\r\n"), -1 },
		{ "X-Sendfile", head("200 OK", "Cache-Control: max-age=60\r\nX-Sendfile: /f\r\n"), -1 },
		{ "request with Authorization", head("200 OK", "Cache-Control: max-age=60\r\n"), -1,
		  { { "Authorization", "Basic eDp5" } } },
		{ "unparsable Date", head("200 OK",
		  "Cache-Control: max-age=60\r\nDate: today\r\n"), -1 },
		{ "head of 4096 bytes", head("200 OK", "Cache-Control: max-age=60\r\n"), 60, {}, 4096 },
		{ "head of 4097 bytes", head("200 OK", "Cache-Control: max-age=60\r\n"), -1, {}, 4097 },
		{ "body of 32768 bytes", head("200 OK", "Cache-Control: max-age=60\r\n"), 60, {}, 100,
		  32768 },
		{ "body of 32769 bytes", head("200 OK", "Cache-Control: max-age=60\r\n"), -1, {}, 100,
		  32769 },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		Request *req = f.preparedGet("/page", c.requestHeaders);
		bool stored = f.storeResponse(req, c.response, NOW, c.headerSize, c.bodySize);
		EXPECT_EQ(c.freshFor != -1, stored);
		EXPECT_EQ(stored ? 1u : 0u, f.cache->storeSuccesses);
		if (!stored) {
			// The next visitor gets nothing from the cache.
			Request *next = f.preparedGet("/page");
			EXPECT_FALSE(f.cache->fetch(next, NOW).valid());
			continue;
		}
		Request *next = f.preparedGet("/page");
		Cache::Entry entry = f.cache->fetch(next, NOW);
		ASSERT_TRUE(entry.valid());
		// Both sides are cut to whole seconds because NOW has a fraction: max-age=60 gives
		// 1767000060.
		EXPECT_EQ((long long) NOW + c.freshFor, (long long) entry.body->expiryDate);
	}
}

TEST(ResponseCacheStoreTest, SetCookieIsRefusedAndCountedAsAStoreAttempt) {
	Fixture f;
	Request *req = f.preparedGet("/login");
	f.respond(req, head("200 OK",
		"Cache-Control: public, max-age=60\r\nSet-Cookie: session=abc\r\nSet-Cookie: b=2\r\n"));
	// respond() has moved the cookies out of the header table, so the refusals below must come
	// from this field.
	ASSERT_NE(nullptr, req->appResponse.setCookie);
	EXPECT_FALSE(f.cache->prepareRequestForStoring(req));
	// Even when asked, the store refuses and counts the attempt.
	EXPECT_FALSE(f.cache->store(req, NOW, 100, 10).valid());
	// `stores` counts calls of store(), refused ones included; `storeSuccesses` counts those that
	// left an entry.
	EXPECT_EQ(1u, f.cache->stores);
	EXPECT_EQ(0u, f.cache->storeSuccesses);

	// Also while the header is still in the table.
	Request *unmoved = f.preparedGet("/login");
	f.respond(unmoved, head("200 OK", "Cache-Control: max-age=60\r\n"));
	// Inserted after respond(), which would have moved a Set-Cookie of the parsed head out of the
	// table.
	unmoved->appResponse.headers.insert(unmoved->pool, "Set-Cookie", "s=1");
	EXPECT_FALSE(f.cache->prepareRequestForStoring(unmoved));
}

TEST(ResponseCacheStoreTest, DateOfTheResponseAndOverwritingAKey) {
	Fixture f;
	Request *req = f.preparedGet("/d");
	ASSERT_TRUE(f.storeResponse(req, head("200 OK", "Cache-Control: max-age=60\r\nDate: "
		+ httpDate((time_t) NOW - 3) + "\r\n")));
	Cache::Entry entry = f.cache->fetch(f.preparedGet("/d"), NOW);
	ASSERT_TRUE(entry.valid());
	EXPECT_EQ((time_t) NOW - 3, entry.header->date);
	unsigned int index = entry.index;

	// Without Date: the time of storing. The same key keeps its slot.
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/d"),
		head("200 OK", "Cache-Control: max-age=5\r\n"), NOW + 1, 200, 20));
	entry = f.cache->fetch(f.preparedGet("/d"), NOW + 1);
	ASSERT_TRUE(entry.valid());
	// The new date and sizes below show that the content of the slot was replaced and no second
	// entry was made.
	EXPECT_EQ(index, entry.index);
	EXPECT_EQ((time_t) NOW + 1, entry.header->date);
	EXPECT_EQ(200u, entry.body->httpHeaderSize);
	EXPECT_EQ(20u, entry.body->httpBodySize);
	EXPECT_EQ(2u, f.cache->storeSuccesses);
}

TEST(ResponseCacheFetchTest, FreshHitThenStaleMissFreesTheSlot) {
	Fixture f;
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/f"),
		head("200 OK", "Cache-Control: max-age=60\r\n")));

	// An entry stored at NOW with max-age=60 is fresh up to, but not at, NOW + 60: second 59 hits
	// and second 60 does not.
	EXPECT_TRUE(f.cache->fetch(f.preparedGet("/f"), NOW + 59).valid());
	Cache::Entry stale = f.cache->fetch(f.preparedGet("/f"), NOW + 60);
	EXPECT_FALSE(stale.valid());
	EXPECT_EQ(Cache::NOT_FRESH, stale.cacheMissReason);
	EXPECT_STREQ("NOT_FRESH", Cache::getCacheMissReasonString(stale.cacheMissReason));
	// The stale lookup before this one has freed the slot, so the same request at the same time is
	// now simply not found.
	Cache::Entry gone = f.cache->fetch(f.preparedGet("/f"), NOW + 60);
	EXPECT_EQ(Cache::NOT_FOUND, gone.cacheMissReason);
	EXPECT_STREQ("NOT_FOUND", Cache::getCacheMissReasonString(gone.cacheMissReason));
	EXPECT_STREQ("UNKNOWN", Cache::getCacheMissReasonString(7));
	EXPECT_EQ(3u, f.cache->fetches);
	// A lookup that finds its key counts as a hit even if the entry is stale: the fresh one and
	// the NOT_FRESH one make 2, and the NOT_FOUND one adds nothing.
	EXPECT_EQ(2u, f.cache->hits);
	EXPECT_EQ(1u, f.cache->stores);

	// A vary-cookie value of another visitor does not match.
	Fixture g(varyByCookie("lang"));
	ASSERT_TRUE(g.storeResponse(g.preparedGet("/f", { { "Cookie", "lang=nl" } }),
		head("200 OK", "Cache-Control: max-age=60\r\n")));
	EXPECT_TRUE(g.cache->fetch(g.preparedGet("/f", { { "Cookie", "lang=nl" } }), NOW).valid());
	EXPECT_FALSE(g.cache->fetch(g.preparedGet("/f", { { "Cookie", "lang=de" } }), NOW).valid());
	// Without the cookie the key ends after the group, so it differs from the stored one, which
	// ends in a newline and nl.
	EXPECT_FALSE(g.cache->fetch(g.preparedGet("/f"), NOW).valid());
}

TEST(ResponseCacheFetchTest, CountersWrapResetAndClear) {
	Fixture f;
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/c"),
		head("200 OK", "Cache-Control: max-age=60\r\n")));
	// The largest 32-bit value, so the next fetch overflows. `hits` has to start over together
	// with `fetches`, or it would exceed the number of fetches. Both are 1 afterwards, as the
	// fetch that wraps is itself counted and is a hit.
	f.cache->fetches = 0xFFFFFFFF;
	f.cache->hits = 5;
	EXPECT_TRUE(f.cache->fetch(f.preparedGet("/c"), NOW).valid());
	EXPECT_EQ(1u, f.cache->fetches);
	EXPECT_EQ(1u, f.cache->hits);

	f.cache->resetStatistics();
	EXPECT_EQ(0u, f.cache->fetches + f.cache->hits + f.cache->stores
		+ f.cache->storeSuccesses);
	f.cache->clear();
	EXPECT_FALSE(f.cache->fetch(f.preparedGet("/c"), NOW).valid());
}

TEST(ResponseCacheEvictionTest, NinthKeyReplacesTheOldestDate) {
	Fixture f;
	// Slot 3 holds the oldest response date.
	for (int i = 0; i < 8; i++) {
		// The dates run from NOW - 10 for /0 to NOW - 3 for /7, except NOW - 100 for /3. The
		// oldest is thus in neither the first nor the last slot, and a cache that simply took
		// either end would fail.
		time_t date = (time_t) NOW - (i == 3 ? 100 : 10 - i);
		ASSERT_TRUE(f.storeResponse(f.preparedGet("/" + to_string(i)),
			head("200 OK", "Cache-Control: max-age=600\r\nDate: " + httpDate(date) + "\r\n")));
	}
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/8"),
		head("200 OK", "Cache-Control: max-age=600\r\n")));
	for (int i = 0; i <= 8; i++) {
		SCOPED_TRACE(i);
		Cache::Entry entry = f.cache->fetch(f.preparedGet("/" + to_string(i)), NOW);
		EXPECT_EQ(i != 3, entry.valid());
		if (i == 8) {
			EXPECT_EQ(3u, entry.index);
		}
	}

	// Once a slot is invalid again it is taken before any eviction.
	f.cache->fetch(f.preparedGet("/5"), NOW + 601);
	// At NOW + 601 the other entries have expired as well, but only the slot of /5 has been looked
	// up and freed. An eviction by date would have taken slot 0 instead, dated NOW - 10.
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/9"),
		head("200 OK", "Cache-Control: max-age=600\r\n"), NOW + 601));
	EXPECT_EQ(5u, f.cache->fetch(f.preparedGet("/9"), NOW + 601).index);
}

TEST(ResponseCacheInvalidationTest, UnsafeRequestsInvalidateTheirKeyAndLocations) {
	// Nothing is stored for /other, so a case that uses it can remove an entry only through
	// Location or Content-Location. A relative URL is resolved with the request's scheme and host.
	// An absolute one counts only if its host matches, port included and letter case ignored, and
	// its scheme then picks the HTTP or the HTTPS entry. A query does not spare the entry: a
	// Location ending in /x?q=1 drops the one for /x.
	struct Case {
		const char *name;
		string method;
		string path;
		string headers;
		// Which of the stored GETs /x, /y (HTTP) and /x (HTTPS) remain.
		bool x, y, secureX;
		bool https = false;
	} cases[] = {
		{ "POST to its own key", "POST", "/y", "", true, false, true },
		{ "relative Location", "POST", "/other", "Location: /x\r\n", false, true, true },
		{ "relative Location keeps the request's scheme", "POST", "/other",
		  "Location: /x\r\n", true, true, false, true },
		{ "Content-Location", "PUT", "/other", "Content-Location: /x\r\n", false, true, true },
		{ "absolute Location on another host", "POST", "/other",
		  "Location: http://other.example/x\r\n", true, true, true },
		{ "absolute Location on the same host in another case", "POST", "/other",
		  "Location: http://EXAMPLE.com/x?q=1\r\n", false, true, true },
		{ "https Location", "POST", "/other", "Location: https://example.com/x\r\n",
		  true, true, false },
		{ "host with port differs", "POST", "/other", "Location: http://example.com:81/x\r\n",
		  true, true, true },
		{ "unparsable Location", "POST", "/other", "Location: ht tp://\r\n", true, true, true },
		{ "HEAD invalidates its own key", "HEAD", "/y", "", true, false, true },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Fixture f;
		ASSERT_TRUE(f.storeResponse(f.preparedGet("/x"),
			head("200 OK", "Cache-Control: max-age=60\r\n")));
		ASSERT_TRUE(f.storeResponse(f.preparedGet("/y"),
			head("200 OK", "Cache-Control: max-age=60\r\n")));
		Request *secure = f.preparedGet("/x");
		// preparedGet() made the key for HTTP, so it has to be prepared again once the scheme is
		// changed; otherwise this store would overwrite the HTTP entry for /x.
		secure->https = true;
		ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), secure));
		ASSERT_TRUE(f.storeResponse(secure, head("200 OK", "Cache-Control: max-age=60\r\n")));

		Request *unsafe = f.request(c.method, c.path, { { "Host", "example.com" } });
		unsafe->https = c.https;
		// invalidate() works from the request's own key and from the response headers that
		// respond() parses below, so both must be in place before it runs.
		ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), unsafe));
		ASSERT_TRUE(f.cache->requestAllowsInvalidating(unsafe));
		f.respond(unsafe, "HTTP/1.1 303 See Other\r\n" + c.headers + "Content-Length: 0\r\n\r\n");
		f.cache->invalidate(unsafe);

		// The entries would be fresh for another 60 seconds, so a miss here means that
		// invalidate() removed them.
		EXPECT_EQ(c.x, f.cache->fetch(f.preparedGet("/x"), NOW).valid());
		EXPECT_EQ(c.y, f.cache->fetch(f.preparedGet("/y"), NOW).valid());
		Request *secureAgain = f.preparedGet("/x");
		secureAgain->https = true;
		ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), secureAgain));
		EXPECT_EQ(c.secureX, f.cache->fetch(secureAgain, NOW).valid());
	}
}

TEST(ResponseCacheInvalidationTest, LocationKeepsGroupAndVaryCookie) {
	// A Location names no group or cookie, so those parts of its key come from the request that
	// invalidates. The POST with lang=nl in group app therefore removes the nl entry of that group
	// and leaves the de entry.
	Fixture f(varyByCookie("lang"));
	const HeaderList nl = { { "Cookie", "lang=nl" } };
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/x", nl),
		head("200 OK", "Cache-Control: max-age=60\r\n")));
	ASSERT_TRUE(f.storeResponse(f.preparedGet("/x", { { "Cookie", "lang=de" } }),
		head("200 OK", "Cache-Control: max-age=60\r\n")));

	// Another group's POST leaves this group's entries alone.
	Request *otherGroup = f.request("POST", "/p",
		{ { "Host", "example.com" }, { "Cookie", "lang=nl" } }, {}, "other");
	ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), otherGroup));
	f.respond(otherGroup, "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
	// This looks for /x in the group `other`, where nothing is stored, though host, path and
	// cookie match.
	f.cache->invalidate(otherGroup);
	EXPECT_TRUE(f.cache->fetch(f.preparedGet("/x", nl), NOW).valid());

	Request *post = f.request("POST", "/p",
		{ { "Host", "example.com" }, { "Cookie", "lang=nl" } });
	ASSERT_TRUE(f.cache->prepareRequest(f.controller.get(), post));
	f.respond(post, "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
	f.cache->invalidate(post);
	EXPECT_FALSE(f.cache->fetch(f.preparedGet("/x", nl), NOW).valid());
	EXPECT_TRUE(f.cache->fetch(f.preparedGet("/x", { { "Cookie", "lang=de" } }), NOW).valid());
}

TEST(ResponseCacheInspectTest, OneLinePerSlotWithTheCookieRedacted) {
	Fixture f(varyByCookie("sid"));
	Request *req = f.preparedGet("/i", { { "Cookie", "sid=secret-value" } });
	ASSERT_TRUE(f.storeResponse(req, head("200 OK", "Cache-Control: max-age=60\r\n")));
	// Newlines in the key are shown as a backslash and an n, which keeps an entry on one line, and
	// the cookie value is replaced.
	EXPECT_EQ("Hexample.com\\n/i\\napp\\n[REDACTED]", Cache::describeKey(req));
	Request *plain = f.preparedGet("/j");
	ASSERT_TRUE(f.storeResponse(plain, head("200 OK", "Cache-Control: max-age=60\r\n")));
	EXPECT_EQ("Hexample.com\\n/j\\napp", Cache::describeKey(plain));

	// keySize is the length of the real key, not of the text shown: 12 bytes of scheme and host, 1
	// + 2 for the path, 1 + 3 for the group and 1 + 12 for the cookie value make 32. The second
	// key stops after the group, at 19. Slots are filled from 0 in the order of storing.
	string expected = " #0: valid=1, hash=" + to_string(req->turboCacheKey.hash())
		+ ", expiryDate=" + to_string((long long) NOW + 60)
		+ ", keySize=32, key=\"Hexample.com\\n/i\\napp\\n[REDACTED]\"\n"
		+ " #1: valid=1, hash=" + to_string(plain->turboCacheKey.hash())
		+ ", expiryDate=" + to_string((long long) NOW + 60)
		+ ", keySize=19, key=\"Hexample.com\\n/j\\napp\"\n";
	// The table has eight slots, and unused ones are listed too, with zero fields and an empty
	// key.
	for (int i = 2; i < 8; i++) {
		expected += " #" + to_string(i)
			+ ": valid=0, hash=0, expiryDate=0, keySize=0, key=\"\"\n";
	}
	string inspected = f.cache->inspect();
	EXPECT_EQ(expected, inspected);
	EXPECT_EQ(string::npos, inspected.find("secret-value"));
}

} // namespace
