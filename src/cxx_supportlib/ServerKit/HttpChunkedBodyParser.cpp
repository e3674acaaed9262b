/*
 * Decodes a chunked body one byte or one run at a time, as a state machine whose position lives in
 * `state`, so a body may be split between buffers at any byte. Each `feed` call returns one event
 * with the number of bytes it used, and the caller feeds the remainder again. Chunk data comes out
 * as slices of the input buffer, while framing and trailer bytes are only counted. END and ERROR
 * are final: their states have no case in `feed`, so another call ends in `P_BUG`.
 */
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/Errors.h>
#include <LoggingKit/Logging.h>
#include <StaticString.h>
#include <cassert>
#include <cstring>

namespace ServerKit {

namespace {

// The caller's prefix of one log line; only built when the line passes the
// level check.
struct LogPrefix {
	char buf[256];
	unsigned int size;

	explicit LogPrefix(const HttpChunkedBodyParser *parser) {
		size = parser->loggingPrefixFormatter(buf, sizeof(buf), parser->userData);
		// The formatter may report more than the buffer holds; without the limit, printing would
		// read past `buf`.
		if (size > sizeof(buf)) {
			size = sizeof(buf);
		}
	}
};

std::ostream &
operator<<(std::ostream &stream, const LogPrefix &prefix) {
	return stream << StaticString(prefix.buf, prefix.size);
}

} // anonymous namespace

#define CHUNKED_LOG(expr) P_DEBUG3(LogPrefix(this) << expr)

// Returns -1 for anything but a hex digit, which lets the size parser tell digits from the
// terminator.
static int
hexDigitValue(char ch) {
	if (ch >= '0' && ch <= '9') {
		return ch - '0';
	} else if (ch >= 'a' && ch <= 'f') {
		return ch - 'a' + 10;
	} else if (ch >= 'A' && ch <= 'F') {
		return ch - 'A' + 10;
	} else {
		return -1;
	}
}

// `consumed` counts the bytes before the offending one, which is itself left unconsumed.
HttpChunkedEvent
HttpChunkedBodyParser::setError(int errcode, boost::uint32_t consumed) {
	CHUNKED_LOG("setting error: " << getErrorDesc(errcode));
	state->state = HttpChunkedBodyParserState::CHUNKED_ERROR;
	return HttpChunkedEvent(HttpChunkedEvent::ERROR, consumed, true, errcode);
}

void
HttpChunkedBodyParser::logChunkSize() {
	CHUNKED_LOG("chunk size determined: " << state->remainingChunkBytes << " bytes");
}

// For "5\r\nhello\r\n0\r\n\r\n" the first call returns DATA with 8 bytes used (3 of framing, 5 of
// data); the second gets the remaining 7 bytes and returns END.
HttpChunkedEvent
HttpChunkedBodyParser::feed(const MemoryKit::mbuf &buffer) {
	typedef HttpChunkedBodyParserState S;
	assert(!buffer.empty());
	const char *start = buffer.start;
	const char *end = buffer.end;
	const char *pos = start;
	// This call has used trailer bytes: they go in a TRAILER event of
	// their own.
	bool inTrailer = state->state == S::PARSING_TRAILER_LINE
		|| state->state == S::EXPECTING_TRAILER_LF;

	while (pos < end) {
		boost::uint32_t offset = pos - start;
		char ch = *pos;
		switch (state->state) {
		case S::EXPECTING_CHUNK_SIZE: {
			CHUNKED_LOG("parsing new chunk");
			// At least one digit is required, so an empty size line is a syntax error rather than
			// a zero chunk.
			int digit = hexDigitValue(ch);
			if (digit < 0) {
				return setError(ERR_CHUNK_SIZE_SYNTAX, offset);
			}
			state->remainingChunkBytes = digit;
			state->state = S::PARSING_CHUNK_SIZE;
			pos++;
			break;
		}
		case S::PARSING_CHUNK_SIZE: {
			int digit = hexDigitValue(ch);
			if (digit >= 0) {
				// Tests before multiplying, so the 32-bit value cannot wrap. 0x0FFFFFFF followed
				// by F still fits, giving 0xFFFFFFFF; 0x10000000 followed by any digit is refused.
				if (state->remainingChunkBytes > (0xFFFFFFFFu - digit) / 16) {
					return setError(ERR_CHUNK_SIZE_OVERFLOW, offset);
				}
				state->remainingChunkBytes = state->remainingChunkBytes * 16 + digit;
				pos++;
			} else if (ch == '\r') {
				logChunkSize();
				state->state = S::EXPECTING_CHUNK_SIZE_LF;
				pos++;
			} else if (ch == ';') {
				logChunkSize();
				CHUNKED_LOG("parsing chunk extension");
				state->state = S::PARSING_CHUNK_EXTENSION;
				pos++;
			} else {
				return setError(ERR_CHUNK_SIZE_SYNTAX, offset);
			}
			break;
		}
		case S::PARSING_CHUNK_EXTENSION: {
			// Extensions are skipped unread. Without a CR the whole buffer is used up and the
			// state stays, so the search resumes in the next buffer.
			const char *cr = static_cast<const char *>(std::memchr(pos, '\r', end - pos));
			if (cr == NULL) {
				return HttpChunkedEvent(HttpChunkedEvent::NONE, buffer.size(), false);
			}
			CHUNKED_LOG("done parsing chunk extension");
			state->state = S::EXPECTING_CHUNK_SIZE_LF;
			pos = cr + 1;
			break;
		}
		case S::EXPECTING_CHUNK_SIZE_LF:
			if (ch != '\n') {
				return setError(ERR_CHUNK_SIZE_SYNTAX, offset);
			}
			state->state = S::EXPECTING_CHUNK_DATA;
			pos++;
			break;
		case S::EXPECTING_CHUNK_DATA: {
			boost::uint32_t remaining = state->remainingChunkBytes;
			if (remaining == 0) {
				CHUNKED_LOG("end chunk detected");
				// The current byte is not consumed: it is the first one after the zero chunk's
				// size line, and the next state decides whether it ends the body or begins a
				// trailer.
				state->state = S::EXPECTING_FINAL_CR;
				break;
			}
			boost::uint32_t available = end - pos;
			// A chunk may be longer than the buffer: of 10 bytes with 4 at hand, this event
			// carries 4 and the next call continues with 6.
			boost::uint32_t n = remaining < available ? remaining : available;
			CHUNKED_LOG("parsing " << n << " of " << remaining
				<< " bytes of remaining chunk data; " << (remaining - n)
				<< " now remaining");
			state->remainingChunkBytes = remaining - n;
			if (state->remainingChunkBytes == 0) {
				state->state = S::EXPECTING_CHUNK_DATA_CR;
			}
			// The count includes framing used earlier in this call, but the slice holds chunk data
			// alone.
			return HttpChunkedEvent(HttpChunkedEvent::DATA, offset + n, false,
				MemoryKit::mbuf(buffer, offset, n));
		}
		case S::EXPECTING_CHUNK_DATA_CR:
			if (ch != '\r') {
				return setError(ERR_CHUNK_DATA_END, offset);
			}
			state->state = S::EXPECTING_CHUNK_DATA_LF;
			pos++;
			break;
		case S::EXPECTING_CHUNK_DATA_LF:
			if (ch != '\n') {
				return setError(ERR_CHUNK_DATA_END, offset);
			}
			CHUNKED_LOG("done parsing a chunk");
			state->state = S::EXPECTING_CHUNK_SIZE;
			pos++;
			break;
		case S::EXPECTING_FINAL_CR:
			// After "0\r\n", the input "A: b\r\n\r\n" gives TRAILER with 6 bytes, then END with 2.
			// The CR stays unconsumed and the state unchanged; in the next call `inTrailer` starts
			// out false, so the same CR is then accepted as the final one.
			if (ch == '\r' && inTrailer) {
				// The final line end is the body's framing, not the
				// trailer's: it comes with the END event.
				return HttpChunkedEvent(HttpChunkedEvent::TRAILER, offset, false);
			} else if (ch == '\r') {
				state->state = S::EXPECTING_FINAL_LF;
				pos++;
			} else if (!inTrailer && offset > 0) {
				// What precedes the trailer is framing to pass on.
				return HttpChunkedEvent(HttpChunkedEvent::NONE, offset, false);
			} else {
				CHUNKED_LOG("skipping a trailer line");
				// The byte is left for the line parser, since it belongs to the trailer line.
				inTrailer = true;
				state->state = S::PARSING_TRAILER_LINE;
			}
			break;
		case S::PARSING_TRAILER_LINE: {
			const char *lineEnd = pos;
			while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') {
				lineEnd++;
			}
			if (lineEnd == end) {
				// The state stays, so the next call starts with `inTrailer` set and goes on within
				// the same line.
				return HttpChunkedEvent(HttpChunkedEvent::TRAILER, buffer.size(), false);
			} else if (*lineEnd == '\n') {
				return setError(ERR_LAST_CHUNK_END, lineEnd - start);
			}
			state->state = S::EXPECTING_TRAILER_LF;
			pos = lineEnd + 1;
			break;
		}
		case S::EXPECTING_TRAILER_LF:
			if (ch != '\n') {
				return setError(ERR_LAST_CHUNK_END, offset);
			}
			state->state = S::EXPECTING_FINAL_CR;
			pos++;
			break;
		case S::EXPECTING_FINAL_LF:
			if (ch != '\n') {
				return setError(ERR_LAST_CHUNK_END, offset);
			}
			CHUNKED_LOG("end chunk reached");
			state->state = S::CHUNKED_DONE;
			// Bytes after the final LF are not counted, so the caller can tell where the body
			// ended.
			return HttpChunkedEvent(HttpChunkedEvent::END, offset + 1, true);
		default:
			P_BUG("Should never be reached");
		}
	}
	// Reached when the buffer ends between two steps, for instance after a CR; the state remembers
	// what must come next.
	return HttpChunkedEvent(inTrailer ? HttpChunkedEvent::TRAILER : HttpChunkedEvent::NONE,
		buffer.size(), false);
}

} // namespace ServerKit
