// What an administrative API server does with an exception that escapes one
// of its request handlers: the line in the log, with the backtrace when the
// exception carries one, and the end of the request, so that the HTTP layer
// answers 500 when nothing was written yet. Also the start of a request
// that both servers share: its "API request" log line and the routing under
// that exception handling. Templates over the server, client and request
// types of an API server (see ApiServerUtils.h); on the server's event-loop
// thread only.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_HANDLER_EXCEPTIONS_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_HANDLER_EXCEPTIONS_H_

#include <exception>
#include <llhttp.h>
#include <LoggingKit/Logging.h>
#include <StaticString.h>
#include <qel/tracable_exception.h>
#include "Shared/ApiServerUtils/ClientName.h"

namespace ApiServerUtils {

// Logs "[Client <name>] Exception: <message>" at error level, the backtrace
// on the next line for a traced exception; then, unless the request has
// ended, switches keep-alive off and ends it.
template<typename ApiServer, typename Client, typename Request>
void
apiServerHandleException(ApiServer *server, Client *client, Request *req,
	const std::exception &e)
{
	const qel::tracable_exception *traced =
		dynamic_cast<const qel::tracable_exception *>(&e);
	if (traced != NULL) {
		P_ERROR("[Client " << apiServerClientName(server, client) << "] Exception: "
			<< e.what() << "\n" << traced->backtrace());
	} else {
		P_ERROR("[Client " << apiServerClientName(server, client) << "] Exception: "
			<< e.what());
	}
	if (!req->ended()) {
		req->wantKeepAlive = false;
		server->endRequest(&client, &req);
	}
}

// Calls `handler()`; a std::exception out of it goes to
// apiServerHandleException.
template<typename ApiServer, typename Client, typename Request, typename Handler>
void
apiServerRunHandler(ApiServer *server, Client *client, Request *req, const Handler &handler) {
	try {
		handler();
	} catch (const std::exception &e) {
		apiServerHandleException(server, client, req, e);
	}
}

// Logs "API request: <method name> <path>" at info level (the path as it
// came, query string included), then calls `route()` through
// apiServerRunHandler.
template<typename ApiServer, typename Client, typename Request, typename Route>
void
apiServerBeginRequest(ApiServer *server, Client *client, Request *req, const Route &route) {
	P_INFO("API request: " << llhttp_method_name((llhttp_method_t) req->method)
		<< " " << StaticString(req->path.head->data, req->path.size));
	apiServerRunHandler(server, client, req, route);
}

} // namespace ApiServerUtils

#endif
