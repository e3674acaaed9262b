// The client objects of an HTTP server: a connection that carries one HTTP
// request after another.
//
// `BaseHttpClient` adds the current request to the base client; the client
// type of a server also keeps the requests that have ended but are still
// referenced (`lingeringRequests`). `HttpClient` is the ready-made client
// type with exactly these members. Client objects are recycled by their
// server and used only on its event-loop thread (reference counts aside).
#ifndef _CORVANE_SERVER_KIT_HTTP_CLIENT_H_
#define _CORVANE_SERVER_KIT_HTTP_CLIENT_H_

#include <boost/cstdint.hpp>
#include <ServerKit/Client.h>
#include <ServerKit/HttpRequest.h>

namespace ServerKit {

template<typename Request>
class BaseHttpClient: public BaseClient {
public:
	typedef Request RequestType;

	// NULL while no request is active and after a disconnect.
	Request *currentRequest;
	// Requests begun on this connection.
	boost::uint32_t requestsBegun;

	explicit BaseHttpClient(void *server)
		: BaseClient(server),
		  currentRequest(NULL),
		  requestsBegun(0)
		{ }

	virtual ~BaseHttpClient() { }
};

// Head of a client's doubly linked list of lingering requests (through
// their `nextRequest`); new ones go in front.
template<typename Request>
struct HttpRequestList {
	Request *first;

	HttpRequestList()
		: first(NULL)
		{ }

	bool empty() const {
		return first == NULL;
	}

	void insertHead(Request *req) {
		req->nextRequest.next = first;
		if (first != NULL) {
			first->nextRequest.prev = &req->nextRequest.next;
		}
		first = req;
		req->nextRequest.prev = &first;
	}

	static void remove(Request *req) {
		Request *next = req->nextRequest.next;
		if (next != NULL) {
			next->nextRequest.prev = req->nextRequest.prev;
		}
		*req->nextRequest.prev = next;
		req->nextRequest.next = NULL;
		req->nextRequest.prev = NULL;
	}
};

template<typename Request>
class HttpClient: public BaseHttpClient<Request> {
public:
	SERVER_KIT_CLIENT_FOOTER(HttpClient<Request>);
	boost::uint32_t lingeringRequestCount;
	HttpRequestList<Request> lingeringRequests;

	explicit HttpClient(void *server)
		: BaseHttpClient<Request>(server),
		  lingeringRequestCount(0)
		{ }

	virtual ~HttpClient() { }
};

} // namespace ServerKit

#endif
