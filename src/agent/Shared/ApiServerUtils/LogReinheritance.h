// Log reinheritance: the core asks the watchdog's API for the watchdog's
// open log file ("/config/log_file.fd"), receives its descriptor over the
// same connection and makes it its own log target. Built on the internal
// HTTP request; the exchange and the logging change run on the request's
// thread, the reply on the API server's event-loop thread.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_LOG_REINHERITANCE_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_LOG_REINHERITANCE_H_

#include <string>
#include <boost/bind/bind.hpp>
#include <llhttp.h>
#include <StaticString.h>
#include "Shared/ApiServerUtils/Authorization.h"
#include "Shared/ApiServerUtils/InternalHttpRequest.h"
#include "Shared/ApiServerUtils/Replies.h"

namespace ApiServerUtils {

// The body reader of the watchdog's answer, whatever its status: needs a
// non-empty "Filename" header (else INTERNAL_HTTP_INVALID_BODY), receives
// the descriptor with the "pass IO" / "got IO" negotiation within the
// request's time budget, and commits a logging change whose target is that
// descriptor (the current target's "path" kept; when the current target has
// none, the "Filename" value becomes its path). A failed change gives
// INTERNAL_HTTP_INTERNAL_ERROR and closes the descriptor; the logging
// configuration then stays as it was.
void reinheritLogFile(InternalHttpRequestBase &req, InternalHttpResponseBase &resp,
	BufferedIO &io);

// The reply status and JSON body for the internal response's status.
int reinheritLogsReply(int internalStatus, std::string &body);

// The address of the watchdog's API socket in an instance directory.
std::string watchdogApiAddress(const StaticString &instanceDir);

// The done callback: answers the API request unless it has ended (the
// client went away), without keep-alive.
template<typename ApiServer, typename Client, typename Request>
void
apiServerFinishReinheritLogs(const ApiServerInternalHttpResponse<ApiServer, Client, Request> &resp) {
	Request *req = resp.req;
	if (req->ended()) {
		return;
	}
	std::string body;
	int status = reinheritLogsReply(resp.status, body);
	req->wantKeepAlive = false;
	apiServerReplyNoCache(resp.apiServer, resp.client, req, status, body,
		JSON_CONTENT_TYPE);
}

// The endpoint. POST only (405), then administrator rights (401); without a
// known watchdog (an empty instance directory or password) 501
// "NO_WATCHDOG". Otherwise the request stays open until the internal
// request to the watchdog has been answered. `timeout` is the exchange's
// time budget in microseconds.
template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessReinheritLogs(ApiServer *server, Client *client, Request *req,
	const StaticString &instanceDir, const StaticString &fdPassingPassword,
	unsigned long long timeout = DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT)
{
	if (req->method != HTTP_POST) {
		apiServerRespondWith405(server, client, req);
		return;
	}
	if (!authorizeAdminOperation(server, client, req)) {
		apiServerRespondWith401(server, client, req);
		return;
	}
	if (instanceDir.empty() || fdPassingPassword.empty()) {
		apiServerReplyNoCache(server, client, req, 501,
			"{ \"status\": \"error\", \"code\": \"NO_WATCHDOG\", "
			"\"message\": \"No Watchdog process\" }\n",
			JSON_CONTENT_TYPE);
		return;
	}

	ApiServerInternalHttpRequest<ApiServer, Client, Request> params;
	params.apiServer = server;
	params.client = client;
	params.req = req;
	params.address = watchdogApiAddress(instanceDir);
	params.method = HTTP_GET;
	params.path = "/config/log_file.fd";
	params.headers.insert("Fd-Passing-Password", fdPassingPassword.toString());
	params.timeout = timeout;
	params.bodyReader = reinheritLogFile;
	params.doneCallback = apiServerFinishReinheritLogs<ApiServer, Client, Request>;
	apiServerMakeInternalHttpRequest(params);
}

} // namespace ApiServerUtils

#endif
