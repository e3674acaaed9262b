// The request controller's record of one application response: what the
// response head parser found (version, status, headers, how the body is
// delimited) and the state of relaying the body. One per request, embedded
// in it, reset for every response (also after an interim 100 Continue).
//
// Used only on the event-loop thread of the controller that owns the
// request.
#ifndef _CORVANE_CORE_CONTROLLER_APP_RESPONSE_H_
#define _CORVANE_CORE_CONTROLLER_APP_RESPONSE_H_

#include <sys/uio.h>
#include <boost/cstdint.hpp>
#include <DataStructures/LString.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/HttpHeaderParserState.h>

namespace Core {

class AppResponse {
public:
	enum HttpState {
		PARSING_HEADERS,
		PARSED_HEADERS,
		COMPLETE,
		PARSING_BODY_WITH_LENGTH,
		PARSING_CHUNKED_BODY,
		PARSING_BODY_UNTIL_EOF,
		UPGRADED,
		ONEHUNDRED_CONTINUE,
		ERROR
	};

	enum BodyType {
		NO_BODY        = 0,
		UPGRADE        = 1,
		CONTENT_LENGTH = 2,
		CHUNKED        = 4,
		// The body ends when the application closes the connection.
		RBT_UNTIL_EOF  = 8
	};

	boost::uint8_t httpMajor;
	boost::uint8_t httpMinor;
	HttpState httpState: 5;
	bool wantKeepAlive: 1;
	BodyType bodyType;
	boost::uint16_t statusCode;

	union {
		// While httpState is PARSING_HEADERS: taken from the controller's
		// pool of head parser states.
		ServerKit::HttpHeaderParserState *headerParser;
		// While a chunked body is parsed.
		ServerKit::HttpChunkedBodyParserState chunkedBodyParser;
	} parseContext;

	ServerKit::HeaderTable headers;
	ServerKit::HeaderTable secureHeaders;

	union {
		union {
			boost::uint64_t contentLength;  // CONTENT_LENGTH
			bool endChunkReached;           // CHUNKED
			bool endReached;                // RBT_UNTIL_EOF
		} bodyInfo;
		int parseError;                     // ERROR: ServerKit/Errors.h
	} aux;

	boost::uint64_t bodyAlreadyRead;
	LString *dateHeader;
	// All Set-Cookie values joined.
	LString *setCookie;
	LString *cacheControlHeader;
	LString *expiresHeader;
	LString *lastModifiedHeader;
	// The cacheable part of the head as sent, after the HTTP version,
	// kept for the turbocache (in the request's pool).
	struct iovec *cachedHeaderBuffers;
	boost::uint32_t cachedHeaderBufferCount;
	// Body collected for the turbocache.
	LString cachedBody;

	AppResponse()
		: httpMajor(1),
		  httpMinor(0),
		  httpState(PARSING_HEADERS),
		  wantKeepAlive(false),
		  bodyType(NO_BODY),
		  statusCode(0),
		  headers(16),
		  secureHeaders(0),
		  bodyAlreadyRead(0),
		  dateHeader(NULL),
		  setCookie(NULL),
		  cacheControlHeader(NULL),
		  expiresHeader(NULL),
		  lastModifiedHeader(NULL),
		  cachedHeaderBuffers(NULL),
		  cachedHeaderBufferCount(0)
	{
		parseContext.headerParser = NULL;
		aux.bodyInfo.contentLength = 0;
		cvn_lstr_init(&cachedBody);
	}

	AppResponse(const AppResponse &) = delete;
	AppResponse &operator=(const AppResponse &) = delete;

	// Past PARSED_HEADERS: the response has begun.
	bool begun() const {
		return httpState >= COMPLETE;
	}

	bool hasBody() const {
		return (bodyType & (CONTENT_LENGTH | CHUNKED | RBT_UNTIL_EOF)) != 0;
	}

	bool upgraded() const {
		return bodyType == UPGRADE;
	}

	// The client learns of the body's end only from the connection's
	// close: a body until end of stream, or a chunked one passed on
	// decoded (`dechunked`).
	bool bodyEndsWithClose(bool dechunked) const {
		return bodyType == RBT_UNTIL_EOF || (bodyType == CHUNKED && dechunked);
	}

	bool bodyFullyRead() const {
		switch (bodyType) {
		case NO_BODY:
			return true;
		case CONTENT_LENGTH:
			return bodyAlreadyRead >= aux.bodyInfo.contentLength;
		case CHUNKED:
			return aux.bodyInfo.endChunkReached;
		case RBT_UNTIL_EOF:
			return aux.bodyInfo.endReached;
		default:
			return false;
		}
	}

	// "PARSING_HEADERS" ... "ERROR"; "UNKNOWN" for any other value.
	const char *getHttpStateString() const;
	// "NO_BODY" ... "RBT_UNTIL_EOF"; "UNKNOWN" for any other value.
	const char *getBodyTypeString() const;
};

} // namespace Core

#endif
