// Decoder of the chunked transfer coding, one input buffer per call and
// without copying: each call yields at most one piece of chunk data as a
// slice of the input mbuf. Chunk extensions are skipped; a trailer section
// is read to its end and dropped (nothing here uses trailer fields, and
// HTTP lets a recipient discard them).
//
// All state between calls lives in a two-word `HttpChunkedBodyParserState`
// kept inside the request (or application response); the parser object is
// built around it for each call. Used only on the event-loop thread that
// owns that message.
#ifndef _CORVANE_SERVER_KIT_HTTP_CHUNKED_BODY_PARSER_H_
#define _CORVANE_SERVER_KIT_HTTP_CHUNKED_BODY_PARSER_H_

#include <boost/cstdint.hpp>
#include <MemoryKit/mbuf.h>

namespace ServerKit {

struct HttpChunkedBodyParserState {
	enum State {
		EXPECTING_CHUNK_SIZE,
		PARSING_CHUNK_SIZE,
		PARSING_CHUNK_EXTENSION,
		EXPECTING_CHUNK_SIZE_LF,
		EXPECTING_CHUNK_DATA,
		EXPECTING_CHUNK_DATA_CR,
		EXPECTING_CHUNK_DATA_LF,
		// After the zero-size chunk's line and after each trailer line:
		// the final CR, or the first byte of a trailer line.
		EXPECTING_FINAL_CR,
		EXPECTING_FINAL_LF,
		PARSING_TRAILER_LINE,
		EXPECTING_TRAILER_LF,
		CHUNKED_DONE,
		CHUNKED_ERROR
	};

	State state;
	// While a size line is read: the size so far; then the chunk bytes
	// still to come.
	boost::uint32_t remainingChunkBytes;
};

// The result of one `feed` call. Owns a reference to the block of `data`.
struct HttpChunkedEvent {
	enum Type {
		NONE,
		DATA,
		END,
		ERROR,
		// Bytes of the trailer section, to be dropped.
		TRAILER
	};

	// Bytes from the start of the fed buffer that this call used.
	boost::uint32_t consumed;
	// The error code of an ERROR event (ServerKit/Errors.h), 0 otherwise.
	int errcode;
	Type type;
	// No further event follows (END and ERROR).
	bool end;
	// For DATA: a slice of the fed buffer holding chunk data.
	MemoryKit::mbuf data;

	HttpChunkedEvent(Type t, boost::uint32_t c, bool e)
		: consumed(c), errcode(0), type(t), end(e)
		{ }

	HttpChunkedEvent(Type t, boost::uint32_t c, bool e, const MemoryKit::mbuf &d)
		: consumed(c), errcode(0), type(t), end(e), data(d)
		{ }

	HttpChunkedEvent(Type t, boost::uint32_t c, bool e, int code)
		: consumed(c), errcode(code), type(t), end(e)
		{ }
};

class HttpChunkedBodyParser {
public:
	// Writes the prefix of the decoder's log lines into `buf` (at most
	// `size` bytes) and returns its length. Called only when debug3 lines
	// are logged.
	typedef unsigned int (*LoggingPrefixFormatter)(char *buf, unsigned int size, void *userData);

	HttpChunkedBodyParserState *state;
	LoggingPrefixFormatter loggingPrefixFormatter;
	void *userData;

	HttpChunkedBodyParser(HttpChunkedBodyParserState *state,
		LoggingPrefixFormatter formatter, void *userData)
		: state(state),
		  loggingPrefixFormatter(formatter),
		  userData(userData)
		{ }

	// Starts a new chunked body.
	void initialize() {
		state->state = HttpChunkedBodyParserState::EXPECTING_CHUNK_SIZE;
		state->remainingChunkBytes = 0;
	}

	// Decodes from the start of `buffer` (non-empty, assertion):
	//  - NONE: no data ready; all bytes used, or those before a trailer
	//    section (the caller offers the rest again);
	//  - DATA: one slice of chunk data; `consumed` ends at the slice, the
	//    caller offers the rest again;
	//  - TRAILER: the bytes used are trailer lines and nothing else; the
	//    final CR LF after them comes in the END event. A caller that
	//    passes the coding on as it came leaves these bytes out and still
	//    passes on a whole chunked body;
	//  - END: `consumed` includes the body's final LF; later bytes are not
	//    the body's;
	//  - ERROR: `errcode` -1000 to -1003, `consumed` = bytes before the
	//    offending one (a trailer line ended by a bare LF is -1003).
	// After END or ERROR the body is over: another call is a bug (abort).
	HttpChunkedEvent feed(const MemoryKit::mbuf &buffer);

private:
	HttpChunkedEvent setError(int errcode, boost::uint32_t consumed);
	void logChunkSize();
};

} // namespace ServerKit

#endif
