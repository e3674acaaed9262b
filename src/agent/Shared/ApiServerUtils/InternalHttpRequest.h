// An HTTP request that an API server makes of its own, to another agent's
// API socket. The exchange blocks, so it runs on a detached thread of its
// own; its result is posted back to the API server's event loop, where the
// done callback receives it. The API request on whose behalf it is made is
// held by a reference until then.
//
// The description and the response are split into a plain part (address,
// head, body reader; status, headers, body, log texts), which the exchange
// works on without knowing the server, and a part templated over the API
// server's types, which names the server, client and request. Exactly one
// response is delivered per request, also when the exchange fails.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_INTERNAL_HTTP_REQUEST_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_INTERNAL_HTTP_REQUEST_H_

#include <exception>
#include <string>
#include <vector>
#include <boost/bind/bind.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <llhttp.h>
#include <DataStructures/StringKeyTable.h>
#include <IOTools/BufferedIO.h>
#include <LoggingKit/Logging.h>
#include <SafeLibev.h>
#include <Utils/ScopeGuard.h>
#include <qel/thread.h>
#include "Shared/ApiServerUtils/ClientName.h"

namespace ApiServerUtils {

// The time budget of one exchange, in microseconds.
const unsigned long long DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT = 60000000;
// The longest status or header line, line feed included.
const unsigned int INTERNAL_HTTP_RESPONSE_MAX_LINE_SIZE = 8192;
const unsigned int INTERNAL_HTTP_REQUEST_THREAD_STACK_SIZE = 128 * 1024;

// Status values below zero.
const int INTERNAL_HTTP_INVALID_HEAD = -1;
const int INTERNAL_HTTP_INVALID_BODY = -2;
const int INTERNAL_HTTP_INTERNAL_ERROR = -3;

struct InternalHttpResponseBase {
	// The status code (1 to 999) once a head was read; otherwise
	// INTERNAL_HTTP_INVALID_HEAD, INTERNAL_HTTP_INVALID_BODY (set by a body
	// reader) or INTERNAL_HTTP_INTERNAL_ERROR (the value until a head is
	// read).
	int status;
	// Header names as sent; a later header replaces an earlier one.
	StringKeyTable<std::string> headers;
	// The body, when the request has no body reader.
	std::string body;
	// Logged at debug level on delivery.
	std::vector<std::string> debugLines;
	// Logged at error level on delivery, unless empty.
	std::string errorText;

	InternalHttpResponseBase()
		: status(INTERNAL_HTTP_INTERNAL_ERROR)
		{ }
};

struct InternalHttpRequestBase;

// Reads the response body itself, on the exchange's thread, after the head;
// may change the status, headers, body and error text. Exceptions end the
// exchange as an internal error.
typedef boost::function<void (InternalHttpRequestBase &req,
	InternalHttpResponseBase &resp, BufferedIO &io)> InternalHttpBodyReader;

struct InternalHttpRequestBase {
	// In the syntax of connectToServer(), such as "unix:/path".
	std::string address;
	llhttp_method_t method;
	std::string path;
	// Sent in the table's order, followed by "Connection: close".
	StringKeyTable<std::string> headers;
	// Microseconds left for the whole exchange (the write, the reads and
	// what the body reader does); decreased as it runs.
	unsigned long long timeout;
	// Empty: the body is read up to the end of the connection.
	InternalHttpBodyReader bodyReader;

	InternalHttpRequestBase()
		: method(HTTP_GET),
		  timeout(DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT)
		{ }
};

// Runs the exchange on the calling thread and fills `resp`. An exception
// (connection refused, "Read timeout", "Line too long", a failed write, one
// from the body reader) is caught: its message (and backtrace) is appended
// to the error text and the response becomes an internal error without
// headers and body. Only a thread interruption passes through.
void performInternalHttpExchange(InternalHttpRequestBase &req, InternalHttpResponseBase &resp);

// The request head as sent.
std::string buildInternalHttpRequestHead(const InternalHttpRequestBase &req);

// Makes `resp` the response of an exchange that failed: internal error,
// no headers, no body.
void markInternalHttpResponseFailed(InternalHttpResponseBase &resp);


template<typename ApiServer, typename Client, typename Request>
struct ApiServerInternalHttpResponse: public InternalHttpResponseBase {
	ApiServer *apiServer;
	Client *client;
	Request *req;

	ApiServerInternalHttpResponse()
		: apiServer(NULL),
		  client(NULL),
		  req(NULL)
		{ }
};

template<typename ApiServer, typename Client, typename Request>
struct ApiServerInternalHttpRequest: public InternalHttpRequestBase {
	typedef ApiServerInternalHttpResponse<ApiServer, Client, Request> Response;

	// On whose behalf the request is made; not owned.
	ApiServer *apiServer;
	Client *client;
	Request *req;
	// Called on the API server's event-loop thread.
	boost::function<void (const Response &resp)> doneCallback;

	ApiServerInternalHttpRequest()
		: apiServer(NULL),
		  client(NULL),
		  req(NULL)
		{ }
};


// Delivery, on the API server's loop: logs the response's texts under the
// client's name, calls the done callback and drops the request reference.
template<typename ApiServer, typename Client, typename Request>
void
apiServerDeliverInternalHttpResponse(
	const ApiServerInternalHttpRequest<ApiServer, Client, Request> &params,
	const boost::shared_ptr< ApiServerInternalHttpResponse<ApiServer, Client, Request> > &resp)
{
	ApiServer *server = params.apiServer;
	for (const std::string &line: resp->debugLines) {
		P_DEBUG("[Client " << apiServerClientName(server, params.client) << "] " << line);
	}
	if (!resp->errorText.empty()) {
		P_ERROR("[Client " << apiServerClientName(server, params.client) << "] "
			<< resp->errorText);
	}
	try {
		params.doneCallback(*resp);
	} catch (const std::exception &e) {
		P_ERROR("[Client " << apiServerClientName(server, params.client) << "] "
			<< "Exception: " << e.what());
	}
	server->unrefRequest(params.req, __FILE__, __LINE__);
}

template<typename ApiServer, typename Client, typename Request>
void
apiServerPostInternalHttpResponse(
	const ApiServerInternalHttpRequest<ApiServer, Client, Request> &params,
	const boost::shared_ptr< ApiServerInternalHttpResponse<ApiServer, Client, Request> > &resp,
	bool failed)
{
	if (failed) {
		markInternalHttpResponseFailed(*resp);
	}
	params.apiServer->ctx->libev->runLater(boost::bind(
		apiServerDeliverInternalHttpResponse<ApiServer, Client, Request>,
		params, resp));
}

// The body of the request's thread. `params` is its own copy.
template<typename ApiServer, typename Client, typename Request>
void
apiServerRunInternalHttpRequest(ApiServerInternalHttpRequest<ApiServer, Client, Request> params) {
	typedef ApiServerInternalHttpResponse<ApiServer, Client, Request> Response;
	boost::shared_ptr<Response> resp(new Response());
	resp->apiServer = params.apiServer;
	resp->client = params.client;
	resp->req = params.req;

	// Also delivers when a thread interruption unwinds the exchange.
	ScopeGuard guard(boost::bind(apiServerPostInternalHttpResponse<ApiServer, Client, Request>,
		boost::cref(params), resp, true));
	performInternalHttpExchange(params, *resp);
	guard.clear();
	apiServerPostInternalHttpResponse(params, resp, false);
}

// Takes a reference on the API request and starts the exchange on a
// detached thread named "Internal HTTP request"; returns at once. The
// caller's description may go away afterwards. Throws (releasing the
// reference) only when the thread cannot be started.
// REQUIRES: on the API server's event-loop thread; `doneCallback` set.
template<typename ApiServer, typename Client, typename Request>
void
apiServerMakeInternalHttpRequest(
	const ApiServerInternalHttpRequest<ApiServer, Client, Request> &params)
{
	params.apiServer->refRequest(params.req, __FILE__, __LINE__);
	try {
		qel::thread thread(boost::bind(apiServerRunInternalHttpRequest<ApiServer, Client, Request>,
			params), "Internal HTTP request", INTERNAL_HTTP_REQUEST_THREAD_STACK_SIZE);
	} catch (...) {
		params.apiServer->unrefRequest(params.req, __FILE__, __LINE__);
		throw;
	}
}

} // namespace ApiServerUtils

#endif
