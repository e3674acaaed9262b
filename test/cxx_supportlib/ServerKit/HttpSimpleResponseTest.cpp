/*
 * Checks the response head that buildSimpleResponseHead writes, and the constant internal server
 * error answer. The fixture's build() turns a head into lines and masks the current date, so a
 * test can compare the whole head or pick a line by index. Those indexes rest on a fixed order:
 * status line, Status, Content-Type, Date, Connection, Content-Length, then the caller's other
 * headers. One pool serves the header tables and heads of a test and lives as long as its fixture.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/regex.hpp>
#include <StrIntTools/StrIntUtils.h>
#include <ServerKit/HttpSimpleResponse.h>

using namespace ServerKit;

namespace {

class HttpSimpleResponseTest: public ::testing::Test {
protected:
	cvn_pool_t *pool;
	HeaderTable headers;

	HttpSimpleResponseTest()
		: pool(cvn_create_pool(16384)),
		  headers(16)
		{ }

	~HttpSimpleResponseTest() {
		cvn_destroy_pool(pool);
	}

	// The head's lines without their CR LF; the Date line is checked for
	// its form only and replaced by "Date".
	std::vector<std::string> build(unsigned int major, unsigned int minor, int code,
		const HeaderTable *table, unsigned int bodySize, bool canKeepAlive,
		bool *keepAliveRefused = NULL)
	{
		SimpleResponseHead head;
		// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
		// returning void.
		EXPECT_TRUE(buildSimpleResponseHead(pool, major, minor, code, table,
			bodySize, canKeepAlive, head));
		if (keepAliveRefused != NULL) {
			*keepAliveRefused = head.keepAliveRefused;
		}
		std::string text(head.data.data(), head.data.size());
		EXPECT_TRUE(boost::ends_with(text, "\r\n\r\n")) << text;
		std::vector<std::string> lines;
		// The head ends in two CR LF pairs, so the split leaves two empty strings at the end,
		// which the full comparisons list as "", "".
		boost::split_regex(lines, text, boost::regex("\r\n"));
		// An HTTP-date has 29 characters, and "Date: " adds 6, hence the length of 35. A date
		// supplied by a test stays as it is and can be compared.
		for (std::string &line: lines) {
			// The current time as an HTTP-date ("Date: Sun, 06 Nov 1994
			// 08:49:37 GMT"); the tests' own dates are from 1994.
			if (boost::starts_with(line, "Date: ") && line.size() == 35
				&& line.find(" 1994 ") == std::string::npos)
			{
				EXPECT_TRUE(boost::ends_with(line, " GMT")) << line;
				line = "Date";
			}
		}
		return lines;
	}
};

} // namespace

TEST_F(HttpSimpleResponseTest, ErrorResponseHead) {
	headers.insert(pool, "connection", "close");
	headers.insert(pool, "cache-control", "no-cache, no-store, must-revalidate");
	bool refused;
	std::vector<std::string> expected = {
		"HTTP/1.1 400 Bad Request",
		"Status: 400 Bad Request",
		"Content-Type: text/html; charset=UTF-8",
		"Date",
		"Connection: close",
		"Content-Length: 4",
		"cache-control: no-cache, no-store, must-revalidate",
		"", ""
	};
	// Keep-alive is allowed by the argument here, so the refusal comes from the caller's "close"
	// alone.
	EXPECT_EQ(expected, build(1, 1, 400, &headers, 4, true, &refused));
	EXPECT_TRUE(refused);
}

TEST_F(HttpSimpleResponseTest, DefaultsFollowTheRequest) {
	std::vector<std::string> lines = build(1, 0, 299, NULL, 10, true);
	EXPECT_EQ("HTTP/1.0 299 Unknown Reason-Phrase", lines[0]);
	EXPECT_EQ("Status: 299 Unknown Reason-Phrase", lines[1]);
	EXPECT_EQ("Connection: keep-alive", lines[4]);
	EXPECT_EQ("Content-Length: 10", lines[5]);
	// Here the argument forbids keep-alive and no table is given, so the default turns to "close"
	// even for HTTP/1.1.
	EXPECT_EQ("Connection: close", build(1, 1, 200, NULL, 0, false)[4]);
}

TEST_F(HttpSimpleResponseTest, CallerHeadersReplaceTheFixedOnes) {
	headers.insert(pool, "Content-Type", "text/plain");
	headers.insert(pool, "DATE", "Sun, 06 Nov 1994 08:49:37 GMT");
	headers.insert(pool, "Content-length", "3");
	headers.insert(pool, "X-Custom", "v");
	// The body size passed is 5, but the caller's Content-length of 3 wins. Names match in any
	// case, and the replaced lines keep their fixed place and spelling.
	std::vector<std::string> lines = build(1, 1, 200, &headers, 5, true);
	std::vector<std::string> expected = {
		"HTTP/1.1 200 OK",
		"Status: 200 OK",
		"Content-Type: text/plain",
		"Date: Sun, 06 Nov 1994 08:49:37 GMT",
		"Connection: keep-alive",
		"Content-Length: 3",
		"X-Custom: v",
		"", ""
	};
	EXPECT_EQ(expected, lines);
}

TEST_F(HttpSimpleResponseTest, OnlyExactKeepAliveValuesKeepTheConnection) {
	struct Case {
		const char *value;
		bool refused;
	} cases[] = {
		{ "Keep-Alive", false }, { "keep-alive", false }, { "KEEP-ALIVE", true },
		{ "close", true }, { "", true }
	};
	for (const Case &c: cases) {
		HeaderTable table(16);
		table.insert(pool, "Connection", c.value);
		bool refused;
		std::vector<std::string> lines = build(1, 1, 200, &table, 0, true, &refused);
		EXPECT_EQ(std::string("Connection: ") + c.value, lines[4]);
		EXPECT_EQ(c.refused, refused) << c.value;
	}
}

TEST_F(HttpSimpleResponseTest, HeadersWithLineBreaksOrNulAreRefused) {
	// The explicit lengths keep the bytes after a NUL: measured as a C string, "X\0A" would be
	// just "X".
	const StaticString names[] = { "X-A", StaticString("X\r\nA", 4), StaticString("X\0A", 3) };
	const StaticString values[] = { "v", StaticString("v\r\nSet-Cookie: a=b", 18),
		StaticString("v\nw", 3), StaticString("v\0w", 3) };
	for (const StaticString &name: names) {
		for (const StaticString &value: values) {
			HeaderTable table(16);
			table.insert(pool, name, value);
			SimpleResponseHead head;
			// Of the 12 combinations, only the plain name with the plain value may succeed.
			bool safe = name == "X-A" && value == "v";
			EXPECT_EQ(safe, buildSimpleResponseHead(pool, 1, 1, 200, &table, 0, true, head))
				<< cEscapeString(name) << ": " << cEscapeString(value);
		}
	}
}

TEST_F(HttpSimpleResponseTest, DefaultInternalServerErrorResponse) {
	EXPECT_EQ(124u, DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE_SIZE);
	// The body is the last 22 of 124 bytes, so it starts at offset 102. Reading up to the
	// terminating NUL also shows that nothing follows it.
	EXPECT_EQ(std::string("Internal server error\n"),
		std::string(DEFAULT_INTERNAL_SERVER_ERROR_RESPONSE + 124 - 22));
	EXPECT_EQ(22u, strlen(DEFAULT_INTERNAL_SERVER_ERROR_BODY));
}
