/*
 * Runs a chunked body decoder over complete, split and malformed bodies and checks its events,
 * error codes and byte counts. decode() cuts the input into buffers and feeds each until it is
 * used up, collecting the data, the bytes that are not trailer and the total consumed. Progress
 * between feeds is kept in the fixture's state, not in the parser, which is made anew for each
 * call. The tables run the same input at several piece sizes, since the split must not change the
 * result.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <ServerKit/Errors.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include "HttpFixture.h"

using namespace ServerKit;

namespace {

unsigned int
formatPrefix(char *buf, unsigned int size, void *) {
	return snprintf(buf, size, "[Client 1] ChunkedBodyParser: ");
}

// What decoding a whole body gave.
struct Decoded {
	std::string data;
	// Depends on how the input is split: one buffer gives "hello" in one event, single bytes give
	// five.
	unsigned int dataEvents = 0;
	HttpChunkedEvent::Type last = HttpChunkedEvent::NONE;
	int errcode = 0;
	// Input bytes used up to and including the END or ERROR event.
	size_t consumed = 0;
	// The bytes of every event but TRAILER: what a consumer that passes
	// the coding on as it came forwards.
	std::string passedOn;
	unsigned int trailerEvents = 0;
};

class HttpChunkedBodyParserTest: public ::testing::Test, public HttpFixture {
protected:
	HttpChunkedBodyParserState state;

	HttpChunkedBodyParser parser() {
		// A new object over the same state each time, so a test fails if the parser keeps anything
		// in itself between feeds.
		return HttpChunkedBodyParser(&state, formatPrefix, NULL);
	}

	// Feeds `input` in pieces of `pieceSize`, offering unconsumed bytes
	// again, until END or ERROR or the input ends.
	Decoded decode(const std::string &input, size_t pieceSize) {
		Decoded result;
		parser().initialize();
		for (MemoryKit::mbuf piece: pieces(input, pieceSize)) {
			// One feed gives one event, so a buffer with data and the last chunk takes several.
			// Each feed must use at least a byte or give END or ERROR, or this loop would never
			// finish.
			while (!piece.empty()) {
				HttpChunkedEvent event = parser().feed(piece);
				EXPECT_LE(event.consumed, piece.size());
				result.consumed += event.consumed;
				result.last = event.type;
				if (event.type == HttpChunkedEvent::TRAILER) {
					result.trailerEvents++;
				} else {
					// event.consumed covers framing as well as data: when a size line and "hello"
					// come in one event, all 8 bytes go here and only 5 into data.
					result.passedOn.append(piece.start, event.consumed);
				}
				if (event.type == HttpChunkedEvent::DATA) {
					result.data.append(event.data.start, event.data.size());
					result.dataEvents++;
				} else if (event.type != HttpChunkedEvent::NONE
					&& event.type != HttpChunkedEvent::TRAILER)
				{
					// Only END and ERROR get here, and both must say that no more input is wanted.
					EXPECT_TRUE(event.end);
					result.errcode = event.errcode;
					return result;
				}
				piece = MemoryKit::mbuf(piece, event.consumed);
			}
		}
		return result;
	}
};

struct ChunkedCase {
	const char *input;
	HttpChunkedEvent::Type last;
	int errcode;
	const char *data;
	// Bytes used up to the END event, or before the offending byte.
	size_t consumed;
};

// Sizes stop at 32 bits: FFFFFFFF passes, also with a leading zero, while 100000000 fails on its
// ninth digit with 8 bytes used. The two accepted rows end with NONE because no data follows the
// size line.
const ChunkedCase CHUNKED_CASES[] = {
	{ "5\r\nhello\r\n0\r\n\r\n", HttpChunkedEvent::END, 0, "hello", 15 },
	{ "5\r\nhello\r\n0\r\n\r\nGET /", HttpChunkedEvent::END, 0, "hello", 15 },
	{ "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", HttpChunkedEvent::END, 0, "abc0123456789", 28 },
	{ "a\r\n0123456789\r\n0\r\n\r\n", HttpChunkedEvent::END, 0, "0123456789", 20 },
	{ "0005\r\nhello\r\n0\r\n\r\n", HttpChunkedEvent::END, 0, "hello", 18 },
	{ "5;name=value\r\nhello\r\n0;x\r\n\r\n", HttpChunkedEvent::END, 0, "hello", 28 },
	{ "0\r\n\r\n", HttpChunkedEvent::END, 0, "", 5 },
	{ "FFFFFFFF\r\n", HttpChunkedEvent::NONE, 0, "", 10 },
	{ "0FFFFFFFF\r\n", HttpChunkedEvent::NONE, 0, "", 11 },
	{ "100000000\r\n", HttpChunkedEvent::ERROR, ERR_CHUNK_SIZE_OVERFLOW, "", 8 },
	{ "5 \r\nhello\r\n", HttpChunkedEvent::ERROR, ERR_CHUNK_SIZE_SYNTAX, "", 1 },
	{ "\r\n", HttpChunkedEvent::ERROR, ERR_CHUNK_SIZE_SYNTAX, "", 0 },
	{ "x\r\n", HttpChunkedEvent::ERROR, ERR_CHUNK_SIZE_SYNTAX, "", 0 },
	{ "5\rhello", HttpChunkedEvent::ERROR, ERR_CHUNK_SIZE_SYNTAX, "", 2 },
	{ "5\r\nhelloX\r\n", HttpChunkedEvent::ERROR, ERR_CHUNK_DATA_END, "hello", 8 },
	{ "5\r\nhello\rX", HttpChunkedEvent::ERROR, ERR_CHUNK_DATA_END, "hello", 9 },
	{ "0\r\n\rX", HttpChunkedEvent::ERROR, ERR_LAST_CHUNK_END, "", 4 },
	// Trailer lines end with CR LF, like header lines.
	{ "0\r\nA: 1\nB: 2\r\n\r\n", HttpChunkedEvent::ERROR, ERR_LAST_CHUNK_END, "", 7 },
	{ "0\r\n\n", HttpChunkedEvent::ERROR, ERR_LAST_CHUNK_END, "", 3 },
	{ "0\r\nA: 1\rX", HttpChunkedEvent::ERROR, ERR_LAST_CHUNK_END, "", 8 },
	{ "0\r\nA: 1\r\n\rX", HttpChunkedEvent::ERROR, ERR_LAST_CHUNK_END, "", 10 },
};

} // namespace

TEST_F(HttpChunkedBodyParserTest, DecodesWholeAndBytewise) {
	for (const ChunkedCase &c: CHUNKED_CASES) {
		std::string input = c.input;
		// Whole input first; at 1 byte every CR and LF arrives in a buffer of its own, and 2 and 7
		// cut at other places.
		for (size_t pieceSize: { input.size(), size_t(1), size_t(2), size_t(7) }) {
			Decoded result = decode(input, pieceSize);
			SCOPED_TRACE(input + " in pieces of " + std::to_string(pieceSize));
			EXPECT_EQ(c.last, result.last);
			EXPECT_EQ(c.errcode, result.errcode);
			EXPECT_EQ(c.data, result.data);
			EXPECT_EQ(c.consumed, result.consumed);
		}
	}
}

TEST_F(HttpChunkedBodyParserTest, OneBufferGivesDataThenEnd) {
	std::string body = "5\r\nhello\r\n0\r\n\r\n";
	MemoryKit::mbuf buf = buffer(body);
	parser().initialize();
	HttpChunkedEvent data = parser().feed(buf);
	EXPECT_EQ(HttpChunkedEvent::DATA, data.type);
	// 3 bytes of size line and 5 of data; the CR LF after the data is left for the next feed,
	// which makes its count 2 + 3 + 2 = 7.
	EXPECT_EQ(8u, data.consumed);
	EXPECT_EQ("hello", std::string(data.data.start, data.data.size()));
	EXPECT_EQ(buf.mbuf_block, data.data.mbuf_block);
	HttpChunkedEvent end = parser().feed(MemoryKit::mbuf(buf, 8));
	EXPECT_EQ(HttpChunkedEvent::END, end.type);
	EXPECT_EQ(7u, end.consumed);
	EXPECT_TRUE(end.end);
}

TEST_F(HttpChunkedBodyParserTest, ByteByByteGivesOneDataEventPerByte) {
	Decoded result = decode("5\r\nhello\r\n0\r\n\r\n", 1);
	EXPECT_EQ(5u, result.dataEvents);
	EXPECT_EQ(HttpChunkedEvent::END, result.last);
}

TEST_F(HttpChunkedBodyParserTest, ZeroChunkLineAtTheEndOfABuffer) {
	parser().initialize();
	// The zero size line does not end the body yet: a trailer or the closing empty line may
	// follow, in a later buffer.
	EXPECT_EQ(HttpChunkedEvent::NONE, parser().feed(buffer("0\r\n")).type);
	HttpChunkedEvent end = parser().feed(buffer("\r\n"));
	EXPECT_EQ(HttpChunkedEvent::END, end.type);
	EXPECT_EQ(2u, end.consumed);
}

TEST_F(HttpChunkedBodyParserTest, SizesAreCaseInsensitive) {
	EXPECT_EQ("0123456789", decode("a\r\n0123456789\r\n0\r\n\r\n", 100).data);
	EXPECT_EQ("0123456789", decode("A\r\n0123456789\r\n0\r\n\r\n", 100).data);
}

// A trailer section is read to its end and dropped; the bytes around it
// still make a whole chunked body, however the input is split.
TEST_F(HttpChunkedBodyParserTest, TrailersAreSkippedAndTheRestStaysAWholeBody) {
	struct Case {
		const char *input;
		const char *data;
		const char *passedOn;
	} cases[] = {
		{ "5\r\nhello\r\n0\r\nExpires: never\r\n\r\n", "hello", "5\r\nhello\r\n0\r\n\r\n" },
		{ "3\r\nabc\r\n0;ext\r\nA: 1\r\nB: two words\r\nC:\r\n\r\nGET /",
		  "abc", "3\r\nabc\r\n0;ext\r\n\r\n" },
		{ "0\r\nTrailer: x\r\n\r\n", "", "0\r\n\r\n" },
	};
	for (const Case &c: cases) {
		std::string input = c.input;
		// The first empty line ends each of these bodies, so bytes after it, such as "GET /", must
		// stay unconsumed.
		size_t bodySize = input.find("\r\n\r\n") + 4;
		for (size_t pieceSize: { input.size(), size_t(1), size_t(2), size_t(3), size_t(7) }) {
			SCOPED_TRACE(input + " in pieces of " + std::to_string(pieceSize));
			Decoded result = decode(input, pieceSize);
			EXPECT_EQ(HttpChunkedEvent::END, result.last);
			EXPECT_EQ(c.data, result.data);
			EXPECT_EQ(bodySize, result.consumed);
			EXPECT_EQ(c.passedOn, result.passedOn);
			// Only a lower bound, since the number of trailer events varies with the split.
			EXPECT_GE(result.trailerEvents, 1u);
		}
	}
}

TEST_F(HttpChunkedBodyParserTest, ATrailerInOneBufferComesInThreeEvents) {
	MemoryKit::mbuf buf = buffer("0\r\nA: 1\r\nB: 2\r\n\r\nX");
	parser().initialize();
	HttpChunkedEvent lastChunk = parser().feed(buf);
	EXPECT_EQ(HttpChunkedEvent::NONE, lastChunk.type);
	EXPECT_EQ(3u, lastChunk.consumed);
	HttpChunkedEvent trailer = parser().feed(MemoryKit::mbuf(buf, 3));
	EXPECT_EQ(HttpChunkedEvent::TRAILER, trailer.type);
	// Both trailer lines together, 6 bytes each; the empty line belongs to END, so leaving out the
	// TRAILER bytes still forwards a closed body.
	EXPECT_EQ(12u, trailer.consumed);
	EXPECT_FALSE(trailer.end);
	HttpChunkedEvent end = parser().feed(MemoryKit::mbuf(buf, 15));
	EXPECT_EQ(HttpChunkedEvent::END, end.type);
	EXPECT_EQ(2u, end.consumed);
	EXPECT_TRUE(end.end);
}
