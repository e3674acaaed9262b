// A counted reference on an HTTP request, carried by value (also across
// threads and in posted commands). It records the source location that
// made it, for the reference traces of the debug log.
//
// Copying takes another reference, moving takes none; the last release
// brings the request back to its server's loop thread (HttpServer's
// unrefRequest).
#ifndef _CORVANE_SERVER_KIT_HTTP_REQUEST_REF_H_
#define _CORVANE_SERVER_KIT_HTTP_REQUEST_REF_H_

#include <cstddef>

namespace ServerKit {

template<typename DerivedServer, typename Request>
class HttpRequestRef {
private:
	Request *request;
	const char *file;  // static lifetime, not copied
	unsigned int line;

public:
	HttpRequestRef(Request *_request, const char *_file, unsigned int _line)
		: request(_request),
		  file(_file),
		  line(_line)
	{
		if (request != NULL) {
			getServer(request)->_refRequest(request, file, line);
		}
	}

	HttpRequestRef(const HttpRequestRef &other)
		: request(other.request),
		  file(other.file),
		  line(other.line)
	{
		if (request != NULL) {
			getServer(request)->_refRequest(request, file, line);
		}
	}

	HttpRequestRef(HttpRequestRef &&other)
		: request(other.request),
		  file(other.file),
		  line(other.line)
	{
		other.request = NULL;
		other.file = NULL;
		other.line = 0;
	}

	~HttpRequestRef() {
		if (request != NULL) {
			getServer(request)->_unrefRequest(request, file, line);
		}
	}

	HttpRequestRef &operator=(const HttpRequestRef &) = delete;

	Request *get() const {
		return request;
	}

	static DerivedServer *getServer(Request *request) {
		return DerivedServer::getServerFromClient(
			static_cast<typename DerivedServer::ClientType *>(request->client));
	}
};

} // namespace ServerKit

#endif
