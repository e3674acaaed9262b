// The request record as the request head parser sees it: the fields that
// parsing fills in, with the request states and body types. The HTTP server
// extends this record with its reference count, client link, body channel
// and timing fields; the parser touches nothing beyond what is here.
//
// A request belongs to one client of one server and is used only on that
// server's event-loop thread.
#ifndef _CORVANE_SERVER_KIT_HTTP_REQUEST_H_
#define _CORVANE_SERVER_KIT_HTTP_REQUEST_H_

#include <boost/cstdint.hpp>
#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/HttpHeaderParserState.h>

namespace ServerKit {

class BaseHttpRequest {
public:
	enum HttpState {
		PARSING_HEADERS,
		PARSED_HEADERS,
		COMPLETE,
		PARSING_BODY,
		PARSING_CHUNKED_BODY,
		UPGRADED,
		ERROR,
		FLUSHING_OUTPUT,
		WAITING_FOR_REFERENCES,
		IN_FREELIST
	};

	// 2 and 4 are single bits: "has a body" is one bit test.
	enum BodyType {
		NO_BODY        = 0,
		UPGRADE        = 1,
		CONTENT_LENGTH = 2,
		CHUNKED        = 4
	};

	boost::uint8_t httpMajor;
	boost::uint8_t httpMinor;
	HttpState httpState: 5;
	BodyType bodyType: 3;
	// llhttp's method number (HEAD is 2).
	unsigned int method: 6;
	bool wantKeepAlive: 1;

	union {
		// While httpState is PARSING_HEADERS.
		HttpHeaderParserState *headerParser;
		// While httpState is PARSING_CHUNKED_BODY.
		HttpChunkedBodyParserState chunkedBodyParser;
	} parseContext;

	// Headers and path parts live in it.
	cvn_pool_t *pool;
	// The request target as received; one part once the head is parsed.
	LString path;
	HeaderTable headers;
	HeaderTable secureHeaders;

	union {
		union {
			boost::uint64_t contentLength;  // CONTENT_LENGTH
			bool endChunkReached;           // CHUNKED
		} bodyInfo;
		int parseError;                     // ERROR: ServerKit/Errors.h
	} aux;

	// Offset of the first "?" in path, -1 when there is none.
	int queryOffset;

	BaseHttpRequest()
		: httpMajor(1),
		  httpMinor(0),
		  httpState(PARSING_HEADERS),
		  bodyType(NO_BODY),
		  method(0),
		  wantKeepAlive(false),
		  pool(NULL),
		  headers(16),
		  secureHeaders(32),
		  queryOffset(-1)
	{
		parseContext.headerParser = NULL;
		cvn_lstr_init(&path);
		aux.bodyInfo.contentLength = 0;
	}

	BaseHttpRequest(const BaseHttpRequest &) = delete;
	BaseHttpRequest &operator=(const BaseHttpRequest &) = delete;
};

} // namespace ServerKit

#endif
