// The base record of every HTTP request: what the head parser fills in, the
// request states and body types, and what the HTTP server (ServerKit/
// HttpServer.h) keeps per request: reference count, client link, body
// channel, timing fields and the early end of input.
//
// Request objects are recycled by their server through a freelist. A
// request belongs to one client of one server and is used only on that
// server's event-loop thread; only `refcount` is touched by other threads
// (through the server's refRequest/unrefRequest).
#ifndef _CORVANE_SERVER_KIT_HTTP_REQUEST_H_
#define _CORVANE_SERVER_KIT_HTTP_REQUEST_H_

#include <atomic>
#include <boost/cstdint.hpp>
#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>
#include <ServerKit/Channel.h>
#include <ServerKit/Client.h>
#include <ServerKit/HeaderTable.h>
#include <ServerKit/Hooks.h>
#include <ServerKit/HttpChunkedBodyParser.h>
#include <ServerKit/HttpHeaderParserState.h>

namespace ServerKit {

// A `waitingForClientSince` that no clock reaches.
const double NOT_WAITING_FOR_CLIENT = -1;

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
	// Set from the head; frozen to the keep-alive decision when the
	// request ends.
	bool wantKeepAlive: 1;
	// The first response bytes went to the client's output.
	bool responseBegun: 1;
	// The request's input (head and body) is complete: the client's next
	// input event belongs to the next request.
	bool awaitingNextRequest: 1;

	// 1 at construction. The client's `currentRequest` owns one reference;
	// every other holder takes its own (HttpRequestRef, the body channel).
	std::atomic<int> refcount;
	// The owning client; the request holds a reference on it until its own
	// count reaches zero. NULL then.
	BaseClient *client;

	union {
		// While httpState is PARSING_HEADERS; NULL until the head's
		// first bytes arrive.
		HttpHeaderParserState *headerParser;
		// While httpState is PARSING_CHUNKED_BODY.
		HttpChunkedBodyParserState chunkedBodyParser;
	} parseContext;

	// Headers and path parts live in it; kept from one request to the next
	// (16384 bytes; a pool that grew is dropped).
	cvn_pool_t *pool;
	// impl = the server's request hooks, userData = this request.
	Hooks hooks;
	// The request target as received; one part once the head is parsed.
	LString path;
	HeaderTable headers;
	HeaderTable secureHeaders;
	// Carries the body to the server's onRequestBody hook.
	Channel bodyChannel;

	union {
		union {
			boost::uint64_t contentLength;  // CONTENT_LENGTH
			bool endChunkReached;           // CHUNKED
		} bodyInfo;
		int parseError;                     // ERROR: ServerKit/Errors.h
	} aux;

	// Body bytes taken from the client so far.
	boost::uint64_t bodyAlreadyRead;
	// Event-loop times; 0 until then.
	double lastDataReceiveTime;
	double lastDataSendTime;
	// The event-loop time since which the server waits for the client, for
	// its time-outs: the request's beginning (its head is awaited), the
	// head's first byte, or the body input's resumption (the body also
	// counts from its last data). NOT_WAITING_FOR_CLIENT while the server
	// holds the body back.
	double waitingForClientSince;
	// Offset of the first "?" in path, -1 when there is none.
	int queryOffset;
	// An input error held back until the body channel is idle; 0: none.
	int pendingBodyError;
	// End of input (ERR_CLIENT_CLOSED_EARLY) or a read error that arrived
	// after the request's input was complete; replayed to the next request.
	int nextRequestEarlyReadError;

	BaseHttpRequest()
		: httpMajor(1),
		  httpMinor(0),
		  httpState(PARSING_HEADERS),
		  bodyType(NO_BODY),
		  method(0),
		  wantKeepAlive(false),
		  responseBegun(false),
		  awaitingNextRequest(false),
		  refcount(1),
		  client(NULL),
		  pool(NULL),
		  headers(16),
		  secureHeaders(32),
		  bodyAlreadyRead(0),
		  lastDataReceiveTime(0),
		  lastDataSendTime(0),
		  waitingForClientSince(0),
		  queryOffset(-1),
		  pendingBodyError(0),
		  nextRequestEarlyReadError(0)
	{
		parseContext.headerParser = NULL;
		cvn_lstr_init(&path);
		aux.bodyInfo.contentLength = 0;
	}

	BaseHttpRequest(const BaseHttpRequest &) = delete;
	BaseHttpRequest &operator=(const BaseHttpRequest &) = delete;

	// "UNKNOWN" for a value without a name.
	const char *getHttpStateString() const;
	const char *getBodyTypeString() const;

	bool hasBody() const {
		return bodyType & (CONTENT_LENGTH | CHUNKED);
	}

	bool upgraded() const {
		return bodyType == UPGRADE;
	}

	// The head was parsed completely and the server took the request up.
	bool begun() const {
		return httpState > PARSED_HEADERS;
	}

	// The server is done with the request, or its client is disconnected.
	bool ended() const {
		return httpState > UPGRADED || client->getConnState() != BaseClient::ACTIVE;
	}

	bool bodyFullyRead() const {
		switch (bodyType) {
		case NO_BODY:
			return true;
		case CONTENT_LENGTH:
			return bodyAlreadyRead >= aux.bodyInfo.contentLength;
		case CHUNKED:
			return aux.bodyInfo.endChunkReached;
		default:
			return false;
		}
	}

	// Both read the first part of `path`: for a request whose head is parsed.
	StaticString getPathWithoutQueryString() const {
		if (queryOffset == -1) {
			return StaticString(path.head->data, path.size);
		}
		return StaticString(path.head->data, queryOffset);
	}

	StaticString getQueryString() const {
		if (queryOffset == -1) {
			return StaticString();
		}
		return StaticString(path.head->data + queryOffset + 1,
			path.size - queryOffset - 1);
	}
};

// A request type's last member: the link of the server's request freelist
// (`next` only) or of its client's lingering requests (both fields).
template<typename Request>
struct HttpRequestLink {
	Request *next;
	// The previous element's `next`, or the list head's `first`.
	Request **prev;

	HttpRequestLink()
		: next(NULL),
		  prev(NULL)
		{ }
};

// A ready-made request type, for servers that keep nothing of their own per
// request.
class HttpRequest: public BaseHttpRequest {
public:
	HttpRequestLink<HttpRequest> nextRequest;
};

} // namespace ServerKit

#endif
