/*
 * Checks the query helpers, body predicates and state names of a request whose fields are filled
 * in by hand, so no parser, client or event loop takes part. The fixture owns the memory pool
 * behind the path, and setPath() keeps the path and its query offset in step. The other tests set
 * types, counters and flags directly, then look at what the predicates derive from them.
 */
#include <gtest/gtest.h>
#include <ServerKit/HttpRequest.h>

using namespace ServerKit;

namespace {

// A request with a parsed path; its client is left out (ended() is not
// asked here).
class HttpRequestTest: public ::testing::Test {
protected:
	HttpRequest req;

	void setPath(const char *path) {
		// Starts from an empty string each time, so a second call in one test replaces the path
		// instead of extending it. The offset is the index of the first '?': "/a?b?c" gives 2,
		// "/a" gives -1.
		cvn_lstr_init(&req.path);
		cvn_lstr_append(&req.path, pool, path, strlen(path));
		const char *query = strchr(path, '?');
		req.queryOffset = (query == NULL) ? -1 : query - path;
	}

	cvn_pool_t *pool = cvn_create_pool(16384);

	~HttpRequestTest() {
		cvn_destroy_pool(pool);
	}
};

} // namespace

TEST_F(HttpRequestTest, PathAndQueryString) {
	struct Case {
		const char *path, *withoutQuery, *query;
	} cases[] = {
		{ "/a?b=1", "/a", "b=1" },
		{ "/a?", "/a", "" },
		{ "/a", "/a", "" },
		{ "/a?b?c", "/a", "b?c" },
	};
	for (const Case &c: cases) {
		setPath(c.path);
		EXPECT_EQ(c.withoutQuery, req.getPathWithoutQueryString().toString()) << c.path;
		EXPECT_EQ(c.query, req.getQueryString().toString()) << c.path;
	}
}

TEST_F(HttpRequestTest, BodyPredicates) {
	EXPECT_TRUE(req.bodyFullyRead());
	EXPECT_FALSE(req.hasBody());

	req.bodyType = BaseHttpRequest::CONTENT_LENGTH;
	req.aux.bodyInfo.contentLength = 10;
	req.bodyAlreadyRead = 9;
	EXPECT_TRUE(req.hasBody());
	EXPECT_FALSE(req.bodyFullyRead());
	req.bodyAlreadyRead = 10;
	EXPECT_TRUE(req.bodyFullyRead());

	// A chunked body has no length known beforehand, so endChunkReached decides here;
	// bodyAlreadyRead is still 10 and makes no difference.
	req.bodyType = BaseHttpRequest::CHUNKED;
	req.aux.bodyInfo.endChunkReached = false;
	EXPECT_FALSE(req.bodyFullyRead());
	req.aux.bodyInfo.endChunkReached = true;
	EXPECT_TRUE(req.bodyFullyRead());

	req.bodyType = BaseHttpRequest::UPGRADE;
	EXPECT_TRUE(req.upgraded());
	EXPECT_FALSE(req.hasBody());
	EXPECT_FALSE(req.bodyFullyRead());
}

TEST_F(HttpRequestTest, StateNames) {
	const char *states[] = { "PARSING_HEADERS", "PARSED_HEADERS", "COMPLETE", "PARSING_BODY",
		"PARSING_CHUNKED_BODY", "UPGRADED", "ERROR", "FLUSHING_OUTPUT",
		"WAITING_FOR_REFERENCES", "IN_FREELIST", "UNKNOWN" };
	// The table is indexed by the enum's numeric value, so its order must follow the enum; index
	// 10 checks the fallback name.
	for (unsigned int i = 0; i < 11; i++) {
		req.httpState = (BaseHttpRequest::HttpState) i;
		EXPECT_STREQ(states[i], req.getHttpStateString());
		EXPECT_EQ(i > BaseHttpRequest::PARSED_HEADERS, req.begun()) << i;
	}
	const char *bodyTypes[] = { "NO_BODY", "UPGRADE", "CONTENT_LENGTH", "UNKNOWN",
		"CHUNKED", "UNKNOWN", "UNKNOWN", "UNKNOWN" };
	for (unsigned int i = 0; i < 8; i++) {
		req.bodyType = (BaseHttpRequest::BodyType) i;
		EXPECT_STREQ(bodyTypes[i], req.getBodyTypeString());
	}
}
