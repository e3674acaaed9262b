/*
 * Checks that a dump of a request or response head hides the values of secret headers while the
 * rest comes out unchanged. Each row gives the bytes of one read, where that read starts relative
 * to a secret header, and the expected text.
 */
#include <gtest/gtest.h>
#include <ServerKit/HttpHeadDump.h>

using namespace ServerKit;

TEST(HttpHeadDumpTest, SecureValuesAreRedacted) {
	// The marker replaces everything between the colon and the line end, the leading space too; an
	// empty value gets no marker. Names match as a whole, so X-Cookie stays readable.
	struct Case {
		const char *input;
		// Needed because "ie" alone does not look secret: only the start state tells that it ends
		// a secret name.
		HeadDumpStart start;
		const char *expected;
	} cases[] = {
		{ "GET / HTTP/1.1\r\nHost: a\r\n\r\n", DUMP_STARTS_OUTSIDE_SECRET_HEADER,
		  "GET / HTTP/1.1\r\nHost: a\r\n\r\n" },
		{ "GET / HTTP/1.1\r\n!~: secret\r\n!~FLAGS: xy\r\nX-A: b\r\n\r\n",
		  DUMP_STARTS_OUTSIDE_SECRET_HEADER,
		  "GET / HTTP/1.1\r\n!~:[REDACTED]\r\n!~FLAGS:[REDACTED]\r\nX-A: b\r\n\r\n" },
		// A head that ends in the middle of a secure name or value.
		{ "X: 1\r\n!~FLA", DUMP_STARTS_OUTSIDE_SECRET_HEADER, "X: 1\r\n!~FLA" },
		{ "X: 1\n!~: sec", DUMP_STARTS_OUTSIDE_SECRET_HEADER, "X: 1\n!~:[REDACTED]" },
		{ "X: 1\r\n!~:", DUMP_STARTS_OUTSIDE_SECRET_HEADER, "X: 1\r\n!~:" },
		// A read that continues a secure header of the previous read.
		{ "GS: xy\r\nHost: a\r\n", DUMP_STARTS_IN_SECRET_HEADER_NAME,
		  "GS:[REDACTED]\r\nHost: a\r\n" },
		{ "cret:with:colons\r\nHost: a\r\n", DUMP_STARTS_IN_SECRET_HEADER_VALUE,
		  "[REDACTED]\r\nHost: a\r\n" },
		{ "\r\nHost: a", DUMP_STARTS_IN_SECRET_HEADER_VALUE, "\r\nHost: a" },
		{ "", DUMP_STARTS_OUTSIDE_SECRET_HEADER, "" },
		// Credentials of clients and applications, in any case.
		{ "GET / HTTP/1.1\r\nCookie: a=1\r\nauthorization: Basic eA==\r\nX-Cookie: v\r\n",
		  DUMP_STARTS_OUTSIDE_SECRET_HEADER,
		  "GET / HTTP/1.1\r\nCookie:[REDACTED]\r\nauthorization:[REDACTED]\r\nX-Cookie: v\r\n" },
		{ "HTTP/1.1 200 OK\r\nSET-COOKIE: s=2\r\nContent-Length: 0\r\n\r\n",
		  DUMP_STARTS_OUTSIDE_SECRET_HEADER,
		  "HTTP/1.1 200 OK\r\nSET-COOKIE:[REDACTED]\r\nContent-Length: 0\r\n\r\n" },
		{ "ie: a=1\r\nHost: a\r\n", DUMP_STARTS_IN_SECRET_HEADER_NAME,
		  "ie:[REDACTED]\r\nHost: a\r\n" },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.expected, redactHeadDump(c.input, c.start)) << c.input;
	}
}
