/*
 * Parses request heads and compares what comes out with what is expected: state, error, version,
 * body framing, path and both header tables. parse() feeds the input piece by piece to a parser
 * made anew for each piece, copies the outcome into a ParseResult, releases what the request holds
 * and then checks that no buffer block is still referenced. parseEveryWay() repeats that with
 * small pieces and demands an equal result, so tests that use it also cover splits. The
 * secure-header tests first replace the context to set a password.
 */
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <ServerKit/HttpHeaderParser.h>
#include <ServerKit/HttpHeadLimits.h>
#include <ServerKit/HttpRequest.h>
#include "HttpFixture.h"
#include "../LoggingKit/LogTestSupport.h"

using namespace ServerKit;

namespace {

// One request head parsed from pieces, and what came out of it.
struct ParseResult {
	int httpState;
	// Taken from the request only when httpState is ERROR, otherwise 0.
	int parseError;
	int bodyType;
	unsigned int major, minor, method;
	bool keepAlive;
	boost::uint64_t contentLength;
	std::string path;
	// Index of the first "?" in path, or -1 when there is none.
	int queryOffset;
	std::map<std::string, std::string> headers, secureHeaders;
	// Bytes of the input that belonged to the head.
	size_t consumed;

	bool operator==(const ParseResult &o) const {
		return httpState == o.httpState && parseError == o.parseError
			&& bodyType == o.bodyType && major == o.major && minor == o.minor
			&& method == o.method && keepAlive == o.keepAlive
			&& contentLength == o.contentLength && path == o.path
			&& queryOffset == o.queryOffset && headers == o.headers
			&& secureHeaders == o.secureHeaders
			// Where in its buffer a head failed depends on the split.
			&& (httpState == BaseHttpRequest::ERROR || consumed == o.consumed);
	}
};

std::map<std::string, std::string>
dump(const HeaderTable &table) {
	std::map<std::string, std::string> result;
	HeaderTable::ConstIterator it(table);
	while (it.current() != NULL) {
		// Both spellings make the key, as in "host|Host", so one comparison checks the lower-cased
		// name and the one received. A joined header keeps the spelling that came first.
		result[lstringToString(&it->header->key) + "|" + lstringToString(&it->header->origKey)]
			= lstringToString(&it->header->val);
		it.next();
	}
	return result;
}

class HttpRequestParserTest: public ::testing::Test, public HttpFixture {
protected:
	Schema schema;
	std::unique_ptr<Context> context;

	HttpRequestParserTest() {
		// Gives every test a context to parse with; the secure tests call setPassword again before
		// they parse.
		setPassword("");
	}

	void setPassword(const std::string &password) {
		Json::Value config;
		config["secure_mode_password"] = password;
		context.reset(new Context(schema, config));
	}

	ParseResult parse(const std::string &input, size_t pieceSize = 0) {
		// 0 stands for one piece holding the whole input.
		if (pieceSize == 0) {
			pieceSize = input.size();
		}
		BaseHttpRequest req;
		req.pool = pool;
		HttpHeaderParserState state = HttpHeaderParserState();
		HttpHeaderParser<BaseHttpRequest, HttpParseRequest>(context.get(), &state, &req, pool)
			.initialize();

		ParseResult result = ParseResult();
		for (const MemoryKit::mbuf &piece: pieces(input, pieceSize)) {
			// All progress is in state and req, so a new parser per piece must carry on where the
			// last one stopped, even inside a name.
			size_t n = HttpHeaderParser<BaseHttpRequest, HttpParseRequest>(
				context.get(), &state, &req, pool).feed(piece);
			EXPECT_LE(n, piece.size());
			result.consumed += n;
			// The head has ended or failed, so what is left of the input is not offered.
			if (req.httpState != BaseHttpRequest::PARSING_HEADERS) {
				break;
			}
			// As long as the head goes on, every byte must be used: unlike the chunked body's
			// decode(), this loop does not offer a piece twice.
			EXPECT_EQ(piece.size(), n);
		}

		result.httpState = req.httpState;
		// aux is read by state: parseError after an error, and below bodyInfo only when a
		// Content-Length sets the body's size.
		result.parseError = req.httpState == BaseHttpRequest::ERROR ? req.aux.parseError : 0;
		result.bodyType = req.bodyType;
		result.major = req.httpMajor;
		result.minor = req.httpMinor;
		result.method = req.method;
		result.keepAlive = req.wantKeepAlive;
		result.contentLength = req.bodyType == BaseHttpRequest::CONTENT_LENGTH
			? req.aux.bodyInfo.contentLength : 0;
		// The path and headers are copied out before the blocks they point into are released.
		result.path = lstringToString(&req.path);
		result.queryOffset = req.queryOffset;
		result.headers = dump(req.headers);
		result.secureHeaders = dump(req.secureHeaders);

		// A parse that stops inside a header can leave one that is in neither table yet, so it is
		// released apart from them.
		state.releaseCurrentHeader();
		releaseHeaders(req.headers);
		releaseHeaders(req.secureHeaders);
		cvn_lstr_deinit(&req.path);
		// The input pieces went away with the loop, so a count above 0 comes from a reference
		// taken during the parse.
		EXPECT_EQ(0u, activeBlocks()) << "block references left behind";
		return result;
	}

	// The parse must not depend on where the input is split.
	ParseResult parseEveryWay(const std::string &input) {
		ParseResult whole = parse(input);
		for (size_t pieceSize: { size_t(1), size_t(2), size_t(3), size_t(5), size_t(16) }) {
			EXPECT_TRUE(parse(input, pieceSize) == whole) << "pieces of " << pieceSize << ": " << input;
		}
		return whole;
	}
};

} // namespace

TEST_F(HttpRequestParserTest, SimpleRequest) {
	ParseResult r = parseEveryWay(
		"GET /foo?bar=1?x HTTP/1.1\r\nHost: example.com\r\nX-Things: A\r\nx-things: B\r\n\r\n");
	EXPECT_EQ(BaseHttpRequest::COMPLETE, r.httpState);
	EXPECT_EQ(BaseHttpRequest::NO_BODY, r.bodyType);
	EXPECT_EQ(1u, r.major);
	EXPECT_EQ(1u, r.minor);
	EXPECT_EQ(1u, r.method);
	EXPECT_TRUE(r.keepAlive);
	EXPECT_EQ("/foo?bar=1?x", r.path);
	// "/foo" takes 0 to 3, so the first "?" is at 4; the second one belongs to the query.
	EXPECT_EQ(4, r.queryOffset);
	std::map<std::string, std::string> expected = {
		{ "host|Host", "example.com" },
		{ "x-things|X-Things", "A,B" },
	};
	EXPECT_EQ(expected, r.headers);
	EXPECT_TRUE(r.secureHeaders.empty());
}

TEST_F(HttpRequestParserTest, FeedStopsExactlyAtTheEndOfTheHead) {
	std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
	ParseResult r = parse(head + "hello");
	// The five body bytes stay in the buffer for whoever reads the body.
	EXPECT_EQ(head.size(), r.consumed);
	EXPECT_EQ(BaseHttpRequest::PARSING_BODY, r.httpState);
	EXPECT_EQ(BaseHttpRequest::CONTENT_LENGTH, r.bodyType);
	EXPECT_EQ(5u, r.contentLength);

	std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
	// Two requests in one buffer: only the first head is used.
	EXPECT_EQ(get.size(), parse(get + get).consumed);
	EXPECT_EQ(-1, parse(get).queryOffset);
}

TEST_F(HttpRequestParserTest, VersionsLengthsAndUpgrades) {
	struct Case {
		const char *head;
		int httpState;
		int bodyType;
		int parseError;
	} cases[] = {
		{ "GET / HTTP/1.0\r\n\r\n", BaseHttpRequest::COMPLETE, BaseHttpRequest::NO_BODY, 0 },
		{ "GET / HTTP/2.0\r\n\r\n", BaseHttpRequest::ERROR, 0, ERR_HTTP_VERSION_UNSUPPORTED },
		{ "GET / HTTP/1.x\r\n\r\n", BaseHttpRequest::ERROR, 0, -2009 },
		{ "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", BaseHttpRequest::COMPLETE, 0, 0 },
		{ "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
			BaseHttpRequest::PARSING_CHUNKED_BODY, BaseHttpRequest::CHUNKED, 0 },
		{ "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
			BaseHttpRequest::ERROR, 0, ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
			BaseHttpRequest::ERROR, 0, ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
			BaseHttpRequest::UPGRADED, BaseHttpRequest::UPGRADE, 0 },
		{ "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 3\r\n\r\n",
			BaseHttpRequest::ERROR, 0, ERR_UPGRADE_WITH_BODY },
		{ "HEAD / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
			BaseHttpRequest::ERROR, 0, ERR_UPGRADE_ON_HEAD },
		{ "CONNECT example.com:443 HTTP/1.1\r\n\r\n", BaseHttpRequest::UPGRADED, BaseHttpRequest::UPGRADE, 0 },
	};
	for (const Case &c: cases) {
		ParseResult r = parseEveryWay(c.head);
		EXPECT_EQ(c.httpState, r.httpState) << c.head;
		EXPECT_EQ(c.parseError, r.parseError) << c.head;
		// Rows with an error put 0 for bodyType, which is not compared.
		if (c.parseError == 0) {
			EXPECT_EQ(c.bodyType, r.bodyType) << c.head;
		} else {
			EXPECT_FALSE(r.keepAlive) << c.head;
		}
		// After an upgrade the connection carries another protocol, so no further request can
		// follow.
		if (r.httpState == BaseHttpRequest::UPGRADED) {
			EXPECT_FALSE(r.keepAlive) << c.head;
		}
	}
	// The refused version is not stored: the request reads 1.1, not 2.0.
	ParseResult v2 = parse("GET / HTTP/2.0\r\n\r\n");
	EXPECT_EQ(1u, v2.major);
	EXPECT_EQ(1u, v2.minor);
}

TEST_F(HttpRequestParserTest, AFramingConflictIsLoggedWithWhatConflicts) {
	Json::Value config;
	config["level"] = "info";
	InstalledLogContext log(config);
	struct Case { const char *head; const char *named; } cases[] = {
		{ "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
		  "Content-Length" },
		{ "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
		  "Content-Length" },
	};
	for (const Case &c: cases) {
		// Both rows give the same code, although the second has no Transfer-Encoding; only
		// llhttp's reason in the log tells them apart.
		EXPECT_EQ(ERR_REQUEST_LENGTH_AND_CHUNKED, parse(c.head).parseError) << c.head;
	}
	std::string logged = log.stderrCapture.read();
	EXPECT_NE(std::string::npos, logged.find("Refused an HTTP message with conflicting framing"
		" headers: Bad request (request may not contain both Content-Length and"
		" Transfer-Encoding) (llhttp: ")) << logged;
	EXPECT_NE(std::string::npos, logged.find("Content-Length can't be present with"
		" Transfer-Encoding")) << logged;
	EXPECT_NE(std::string::npos, logged.find("Duplicate Content-Length")) << logged;
}

TEST_F(HttpRequestParserTest, SecureHeadersWithAPassword) {
	setPassword("s3cret");
	// The right password in "!~" opens the secure block, and the "!~" headers after it go to
	// secureHeaders, with the password header among them.
	ParseResult r = parseEveryWay("GET / HTTP/1.1\r\n!~: s3cret\r\n!~FLAGS: xy\r\n"
		"!~CORVANE_APP_ROOT: /app\r\n\r\n");
	EXPECT_EQ(BaseHttpRequest::COMPLETE, r.httpState);
	std::map<std::string, std::string> expected = {
		{ "!~|!~", "s3cret" },
		{ "!~FLAGS|!~FLAGS", "xy" },
		{ "!~CORVANE_APP_ROOT|!~CORVANE_APP_ROOT", "/app" },
	};
	EXPECT_EQ(expected, r.secureHeaders);
	EXPECT_TRUE(r.headers.empty());

	ParseResult closed = parseEveryWay("GET / HTTP/1.1\r\n!~: s3cret\r\n!~FLAGS: xy\r\n"
		"!~: \r\nHost: a\r\n\r\n");
	EXPECT_EQ(BaseHttpRequest::COMPLETE, closed.httpState);
	// An empty "!~" closes the block: it and Host land in the normal headers, which leaves the
	// password and FLAGS as the two secure ones.
	EXPECT_EQ(2u, closed.secureHeaders.size());
	std::map<std::string, std::string> afterBlock = { { "!~|!~", "" }, { "host|Host", "a" } };
	EXPECT_EQ(afterBlock, closed.headers);
}

TEST_F(HttpRequestParserTest, SecureHeaderRuleViolations) {
	setPassword("s3cret");
	// Wrong case, one byte too many, one too few and an empty value all fail to match. An open
	// block also refuses Host at once, so a "!~" that would close it later does not help.
	struct Case {
		const char *headers;
		int parseError;
	} cases[] = {
		{ "!~: S3cret\r\n", ERR_SECURE_PASSWORD_MISMATCH },
		{ "!~: s3cret!\r\n", ERR_SECURE_PASSWORD_MISMATCH },
		{ "!~: s3cre\r\n", ERR_SECURE_PASSWORD_MISMATCH },
		{ "!~: \r\n", ERR_SECURE_PASSWORD_MISMATCH },
		{ "!~: S3cret\r\nHost: a\r\n", ERR_SECURE_PASSWORD_MISMATCH },
		{ "!~FLAGS: x\r\n", ERR_SECURE_HEADER_WITHOUT_PASSWORD },
		{ "!~FLAGS: x\r\n!~: s3cret\r\n", ERR_SECURE_HEADER_WITHOUT_PASSWORD },
		{ "!~: s3cret\r\nHost: a\r\n", ERR_NORMAL_HEADER_IN_SECURE_BLOCK },
		{ "!~: s3cret\r\nHost: a\r\n!~: \r\n", ERR_NORMAL_HEADER_IN_SECURE_BLOCK },
	};
	for (const Case &c: cases) {
		ParseResult r = parseEveryWay(std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n");
		EXPECT_EQ(BaseHttpRequest::ERROR, r.httpState) << c.headers;
		EXPECT_EQ(c.parseError, r.parseError) << c.headers;
	}
}

TEST_F(HttpRequestParserTest, EmptyPasswordOpensNoSecureBlock) {
	// Neither a filled nor an empty "!~" gets through as an ordinary header; both count as a wrong
	// password, while a head without one still parses.
	for (const char *head: { "GET / HTTP/1.1\r\n!~: whatever\r\n!~FLAGS: x\r\n\r\n",
		"GET / HTTP/1.1\r\n!~: \r\n\r\n" })
	{
		ParseResult r = parse(head);
		EXPECT_EQ(BaseHttpRequest::ERROR, r.httpState) << head;
		EXPECT_EQ(ERR_SECURE_PASSWORD_MISMATCH, r.parseError) << head;
	}
	ParseResult plain = parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(BaseHttpRequest::COMPLETE, plain.httpState);
}

TEST_F(HttpRequestParserTest, NameCaseIsDecidedByTheFirstByteOfTheWholeName) {
	setPassword("x");
	// Split inside the name: "!" starts the first piece only.
	ParseResult r = parse("GET / HTTP/1.1\r\n!~: x\r\n!~AbC: 1\r\n\r\n", 19);
	// A name that starts with "!" keeps its case; others are lower-cased, with the received
	// spelling kept beside.
	EXPECT_EQ(1u, r.secureHeaders.count("!~AbC|!~AbC"));
	// 19 bytes are the 16 of the request line and "X-A", so the second piece must go on
	// lower-casing from "bCdEf".
	ParseResult lower = parse("GET / HTTP/1.1\r\nX-AbCdEf: 1\r\n\r\n", 19);
	EXPECT_EQ(1u, lower.headers.count("x-abcdef|X-AbCdEf"));
}

TEST_F(HttpRequestParserTest, Http2PrefaceIsRefused) {
	ParseResult r = parseEveryWay("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
	EXPECT_EQ(BaseHttpRequest::ERROR, r.httpState);
	EXPECT_EQ(ERR_HTTP_VERSION_UNSUPPORTED, r.parseError);
	EXPECT_EQ(1u, r.major);
	EXPECT_EQ(1u, r.minor);
}

// Heads that try to make us and a proxy in front of us disagree about where
// a message ends, or that try to exhaust memory.
TEST_F(HttpRequestParserTest, HostileHeads) {
	const std::string GET = "GET / HTTP/1.1\r\n";
	// 2^63 (9223372036854775808) is refused though it fits the unsigned 64-bit contentLength; 2^64
	// no longer fits at all. The rows with a limit + 1 go just one byte over it.
	struct Case {
		std::string head;
		// A chunked coding that is followed by another one gets the same code as a Content-Length
		// conflict.
		int parseError;
	} cases[] = {
		{ GET + "X: a\r\n b\r\n\r\n", -2010 },                            // folded line
		{ GET + "X: a\r\n\tb\r\n\r\n", -2010 },
		{ GET + "Transfer-Encoding: gzip\r\n chunked\r\n\r\n", -2010 },
		{ GET + "X: a\rb\r\n\r\n", -2003 },                               // bare CR
		{ GET + "X: a\r\n\r\r\n", -2003 },
		{ "GET / HTTP/1.1\rX: a\r\n\r\n", -2009 },                    // llhttp refuses it
		{ GET + ": v\r\n\r\n", -2010 },                                   // empty name
		{ GET + "A: 1\r\n: v\r\n\r\n", -2010 },
		{ GET + "Transfer-Encoding : chunked\r\n\r\n", -2010 },           // space before colon
		{ "GET /\r\n\r\n", -2009 },                                       // HTTP/0.9
		{ "GET / HTTP/0.9\r\n\r\n", -2009 },
		{ GET + "Transfer-Encoding: gzip\r\n\r\n", -2015 },               // not chunked last
		{ "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", -2015 },  // 1.0 has no codings
		{ GET + "Transfer-Encoding:\r\n\r\n", -2015 },                       // empty: no coding at all
		{ GET + "Transfer-Encoding: \r\nContent-Length: 5\r\n\r\n", -2015 },
		{ GET + "Content-Length: 5\r\nTransfer-Encoding:\r\n\r\n", -2015 },
		{ GET + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ GET + "Transfer-Encoding: chunked, gzip\r\n\r\n", ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ GET + "Content-Length: 18446744073709551615\r\n\r\n", -2011 },  // all ones
		{ GET + "Content-Length: 9223372036854775808\r\n\r\n", -2011 },
		{ GET + "Content-Length: 18446744073709551616\r\n\r\n", -2011 },
		{ GET + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ GET + "Content-Length: -1\r\n\r\n", -2011 },
		{ GET + "Host: a\r\nHost: b\r\n\r\n", ERR_DUPLICATE_HOST_HEADER },
		{ GET + "Host: a\r\nhOST: a\r\n\r\n", ERR_DUPLICATE_HOST_HEADER },
		{ GET + "X: " + std::string(MAX_HTTP_HEAD_SIZE, 'a') + "\r\n\r\n", ERR_HEADER_FIELDS_TOO_LARGE },
		{ GET + std::string(MAX_HTTP_HEADER_NAME_SIZE + 1, 'n') + ": v\r\n\r\n", ERR_HEADER_FIELDS_TOO_LARGE },
		{ GET + "X: " + std::string(MAX_HTTP_HEADER_VALUE_SIZE + 1, 'v') + "\r\n\r\n", ERR_HEADER_FIELDS_TOO_LARGE },
		{ "GET /" + std::string(MAX_HTTP_HEAD_SIZE, 'p') + " HTTP/1.1\r\n\r\n", ERR_HEADER_FIELDS_TOO_LARGE },
	};
	for (const Case &c: cases) {
		std::string shown = c.head.substr(0, 60);
		// The limits must also hold when the text arrives in small pieces, so a check of one
		// buffer's length is not enough.
		for (size_t pieceSize: { size_t(0), size_t(1), size_t(7), size_t(4096) }) {
			ParseResult r = parse(c.head, pieceSize);
			EXPECT_EQ(BaseHttpRequest::ERROR, r.httpState) << shown << " / " << pieceSize;
			EXPECT_EQ(c.parseError, r.parseError) << shown << " / " << pieceSize;
			EXPECT_FALSE(r.keepAlive) << shown;
		}
	}
}

TEST_F(HttpRequestParserTest, HeaderCountIsBounded) {
	std::string head = "GET / HTTP/1.1\r\n";
	// The names differ, so the table's size at the end equals the number of header lines.
	for (unsigned int i = 0; i < MAX_HTTP_HEADER_COUNT; i++) {
		head += "h" + std::to_string(i) + ": v\r\n";
	}
	ParseResult atLimit = parse(head + "\r\n");
	EXPECT_EQ(BaseHttpRequest::COMPLETE, atLimit.httpState);
	EXPECT_EQ(MAX_HTTP_HEADER_COUNT, atLimit.headers.size());

	ParseResult over = parse(head + "one-more: v\r\n\r\n");
	EXPECT_EQ(ERR_HEADER_FIELDS_TOO_LARGE, over.parseError);

	// One line over the limit, all of one name: they would join into a single entry, so the limit
	// counts lines and not entries.
	std::string same = "GET / HTTP/1.1\r\n";
	for (unsigned int i = 0; i <= MAX_HTTP_HEADER_COUNT; i++) {
		same += "a: v\r\n";
	}
	EXPECT_EQ(ERR_HEADER_FIELDS_TOO_LARGE, parse(same + "\r\n").parseError);
}

TEST_F(HttpRequestParserTest, LlhttpVersionText) {
	// The log text expected above quotes llhttp, so another llhttp version calls for looking at
	// those expectations again.
	EXPECT_STREQ("9.2.1", llhttp_version());
}
