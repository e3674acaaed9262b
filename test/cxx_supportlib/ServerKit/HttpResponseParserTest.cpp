/*
 * Feeds application response heads to the header parser and checks how each one is framed, stored
 * or refused. The parse() helper cuts the input into pieces, runs them through the parser until
 * the head is finished, and copies the outcome into a plain struct before it releases the header
 * blocks. Tests then compare that struct, often for several piece sizes, because the result must
 * not depend on where the input happens to be split. The consumed count shows where the parser
 * stopped, and so which bytes are left for the body or the next response.
 */
#include <gtest/gtest.h>
#include <map>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <ServerKit/HttpHeaderParser.h>
#include <ServerKit/HttpHeadLimits.h>
#include <Core/Controller/AppResponse.h>
#include "HttpFixture.h"

using namespace ServerKit;
using Core::AppResponse;

namespace {

typedef HttpHeaderParser<AppResponse, HttpParseResponse> ResponseParser;

// One application response (the last head of the input), as the request
// controller sees it.
struct Response {
	int httpState = 0;
	int bodyType = 0;
	int parseError = 0;
	unsigned int status = 0;
	bool keepAlive = false;
	boost::uint64_t contentLength = 0;
	std::map<std::string, std::string> headers, secureHeaders;
	size_t consumed = 0;
};

// Copies the table into ordinary strings, which stay valid after the header blocks are released.
// If a key occurs twice, the later value replaces the earlier one.
std::map<std::string, std::string>
dump(const HeaderTable &table) {
	std::map<std::string, std::string> result;
	HeaderTable::ConstIterator it(table);
	while (it.current() != NULL) {
		result[lstringToString(&it->header->key)] = lstringToString(&it->header->val);
		it.next();
	}
	return result;
}

class HttpResponseParserTest: public ::testing::Test, public HttpFixture {
protected:
	Schema schema;
	Context context{schema};

	// Parses one response head from `input` in pieces, starting at
	// `offset`, the way the request controller feeds an application's
	// output.
	Response parse(const std::string &input, size_t pieceSize = 0, int method = HTTP_GET) {
		// Zero stands for the whole input in one piece.
		if (pieceSize == 0) {
			pieceSize = input.size();
		}
		AppResponse resp;
		// All progress between pieces lives in state and resp. The parser objects are temporaries,
		// one for initialize() and a new one for each feed(), so nothing may depend on a parser
		// surviving from one piece to the next.
		HttpHeaderParserState state = HttpHeaderParserState();
		ResponseParser(&context, &state, &resp, pool, method).initialize();

		Response result;
		for (const MemoryKit::mbuf &piece: pieces(input, pieceSize)) {
			size_t n = ResponseParser(&context, &state, &resp, pool, method).feed(piece);
			EXPECT_LE(n, piece.size());
			result.consumed += n;
			// Stops as soon as the head is decided, whether finished or failed. Bytes after it, in
			// this piece or later ones, are not counted as consumed.
			if (resp.httpState != AppResponse::PARSING_HEADERS) {
				break;
			}
		}
		result.httpState = resp.httpState;
		result.bodyType = resp.bodyType;
		// What aux holds depends on the outcome: the parse error is read only in the ERROR state,
		// and the content length below only for a body of that type.
		result.parseError = resp.httpState == AppResponse::ERROR ? resp.aux.parseError : 0;
		result.status = resp.statusCode;
		result.keepAlive = resp.wantKeepAlive;
		if (resp.bodyType == AppResponse::CONTENT_LENGTH) {
			result.contentLength = resp.aux.bodyInfo.contentLength;
		}
		result.headers = dump(resp.headers);
		result.secureHeaders = dump(resp.secureHeaders);

		// The headers refer to memory blocks, so they are released only after dump() has copied
		// them, and before the block count is checked. A header left half parsed is held by state
		// rather than by a table, hence the separate release.
		state.releaseCurrentHeader();
		releaseHeaders(resp.headers);
		releaseHeaders(resp.secureHeaders);
		EXPECT_EQ(0u, activeBlocks()) << "block references left behind";
		return result;
	}
};

} // namespace

TEST_F(HttpResponseParserTest, ContinueThenFinalResponseInOneBuffer) {
	std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
	std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
	// The interim head is 25 bytes long, and parsing must stop exactly there, with the 200 head
	// and "hi" untouched in the same buffer.
	Response first = parse(interim + final + "hi");
	EXPECT_EQ(AppResponse::ONEHUNDRED_CONTINUE, first.httpState);
	EXPECT_EQ(AppResponse::NO_BODY, first.bodyType);
	EXPECT_EQ(interim.size(), first.consumed);
	EXPECT_TRUE(first.headers.empty());

	// The controller starts a fresh response for the rest.
	Response second = parse(final + "hi");
	EXPECT_EQ(AppResponse::PARSING_BODY_WITH_LENGTH, second.httpState);
	EXPECT_EQ(2u, second.contentLength);
	EXPECT_EQ(final.size(), second.consumed);
}

TEST_F(HttpResponseParserTest, ContinueWithHeaderLinesIsConsumedWhole) {
	std::string interim = "HTTP/1.1 100 Continue\r\nX-Note: yes\r\n\r\n";
	// One piece for everything, then single bytes so that each possible split is met, then splits
	// that fall inside line endings and names.
	for (size_t pieceSize: { size_t(0), size_t(1), size_t(4) }) {
		Response r = parse(interim + "HTTP/1.1 200 OK\r\n\r\n", pieceSize);
		EXPECT_EQ(AppResponse::ONEHUNDRED_CONTINUE, r.httpState);
		EXPECT_EQ(interim.size(), r.consumed);
		EXPECT_TRUE(r.headers.empty());
	}
}

TEST_F(HttpResponseParserTest, OtherInterimResponsesAreSkipped) {
	std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
	std::string heads[] = {
		"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" + final,
		"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + final,
		"HTTP/1.0 103 Early Hints\r\n\r\n" + final,
		"HTTP/1.1 103 Early Hints\r\nConnection: close\r\n\r\n" + final,
	};
	// The input covers one interim head, two in a row, an HTTP/1.0 one and one with its own
	// Connection header. Consumed bytes include the skipped heads, but their headers must not show
	// up among those of the final response.
	for (const std::string &head: heads) {
		for (size_t pieceSize: { size_t(0), size_t(1), size_t(9) }) {
			Response r = parse(head + "hi", pieceSize);
			EXPECT_EQ(AppResponse::PARSING_BODY_WITH_LENGTH, r.httpState) << head;
			EXPECT_EQ(200u, r.status);
			EXPECT_EQ(head.size(), r.consumed) << head;
			std::map<std::string, std::string> expected = { { "content-length", "2" } };
			EXPECT_EQ(expected, r.headers) << head;
		}
	}
	// With no final head yet, the parser has to be back at waiting for headers rather than report
	// the 103 as the response.
	Response waiting = parse("HTTP/1.1 103 Early Hints\r\n\r\n");
	EXPECT_EQ(AppResponse::PARSING_HEADERS, waiting.httpState);
}

TEST_F(HttpResponseParserTest, BodyFraming) {
	struct Case {
		const char *head;
		int method;
		int httpState;
		int bodyType;
		bool keepAlive;
	} cases[] = {
		{ "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
			HTTP_GET, AppResponse::UPGRADED, AppResponse::UPGRADE, false },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
			HTTP_HEAD, AppResponse::COMPLETE, AppResponse::NO_BODY, true },
		{ "HTTP/1.1 204 No Content\r\n\r\n", HTTP_GET, AppResponse::COMPLETE, AppResponse::NO_BODY, true },
		{ "HTTP/1.1 304 Not Modified\r\n\r\n", HTTP_GET, AppResponse::COMPLETE, AppResponse::NO_BODY, true },
		{ "HTTP/1.1 200 OK\r\n\r\n", HTTP_GET, AppResponse::PARSING_BODY_UNTIL_EOF, AppResponse::RBT_UNTIL_EOF, false },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", HTTP_GET, AppResponse::COMPLETE, AppResponse::NO_BODY, true },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
			HTTP_GET, AppResponse::PARSING_CHUNKED_BODY, AppResponse::CHUNKED, true },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n",
			HTTP_GET, AppResponse::PARSING_BODY_WITH_LENGTH, AppResponse::CONTENT_LENGTH, false },
	};
	// The head alone does not decide the framing. A HEAD request makes a response with
	// Content-Length 1000 complete without a body, while a 200 without any length runs until the
	// connection ends, which is why keep-alive must be off for it.
	for (const Case &c: cases) {
		Response r = parse(c.head, 0, c.method);
		EXPECT_EQ(c.httpState, r.httpState) << c.head;
		EXPECT_EQ(c.bodyType, r.bodyType) << c.head;
		EXPECT_EQ(c.keepAlive, r.keepAlive) << c.head;
	}
}

TEST_F(HttpResponseParserTest, SendfileResponsesHaveNoBodyOfTheirOwn) {
	for (const char *name: { "X-Sendfile", "X-Accel-Redirect" }) {
		Response r = parse(std::string("HTTP/1.1 200 OK\r\n") + name
			+ ": /files/a\r\nContent-Length: 5\r\nX-Other: 1\r\n\r\n");
		EXPECT_EQ(AppResponse::COMPLETE, r.httpState);
		EXPECT_EQ(AppResponse::NO_BODY, r.bodyType);
		// Keep-alive is off although the head is HTTP/1.1 and does not ask to close. The
		// Content-Length of 5 is dropped along with the body, while unrelated headers stay.
		EXPECT_FALSE(r.keepAlive);
		EXPECT_EQ(0u, r.headers.count("content-length"));
		EXPECT_EQ(1u, r.headers.count("x-other"));
	}
}

TEST_F(HttpResponseParserTest, SecureHeadersKeepTheirCase) {
	// The "!~" prefix sends a header to the separate secure table with its spelling intact;
	// ordinary names such as X-A are stored in lower case.
	Response r = parse("HTTP/1.1 200 OK\r\n!~Corvane-Thing: 1\r\nX-A: 2\r\nContent-Length: 0\r\n\r\n");
	std::map<std::string, std::string> secure = { { "!~Corvane-Thing", "1" } };
	EXPECT_EQ(secure, r.secureHeaders);
	EXPECT_EQ(1u, r.headers.count("x-a"));
}

TEST_F(HttpResponseParserTest, MalformedHeads) {
	struct Case {
		std::string head;
		int parseError;
	} cases[] = {
		{ "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
			ERR_REQUEST_LENGTH_AND_CHUNKED },
		{ "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", -2010 },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", -2011 },
		{ "HTTP/1.1 200 OK\r\nX: " + std::string(MAX_HTTP_HEAD_SIZE, 'x') + "\r\n\r\n",
			ERR_HEADER_FIELDS_TOO_LARGE },
		{ "HTTP/1.1 2000 OK\r\n\r\n", -2013 },
	};
	// Each head must give the same error whole and byte by byte. The cases include a continued
	// header line, a length of 2^64 - 1 (the largest unsigned 64-bit value) and a four-digit
	// status. Messages show only 60 characters because one head is larger than the size limit.
	for (const Case &c: cases) {
		for (size_t pieceSize: { size_t(0), size_t(1) }) {
			Response r = parse(c.head, pieceSize);
			EXPECT_EQ(AppResponse::ERROR, r.httpState) << c.head.substr(0, 60);
			EXPECT_EQ(c.parseError, r.parseError) << c.head.substr(0, 60);
		}
	}
	// Endless interim heads count against one head's limit.
	std::string many;
	// Each head is just 28 bytes, far below the limit, so only a total kept across skipped heads
	// can trigger the error.
	while (many.size() <= MAX_HTTP_HEAD_SIZE) {
		many += "HTTP/1.1 103 Early Hints\r\n\r\n";
	}
	EXPECT_EQ(ERR_HEADER_FIELDS_TOO_LARGE, parse(many).parseError);
}
