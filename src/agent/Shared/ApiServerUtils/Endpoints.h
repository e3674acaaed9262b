// The endpoints that both administrative API servers serve: ping, info
// (also served as version), shutdown, backtraces and reopen-logs, and the
// routing to them. Each one checks its method and right, answers and ends
// the request. Templates over
// the server, client and request types of an API server (see
// ApiServerUtils.h); on the server's event-loop thread only.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_ENDPOINTS_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_ENDPOINTS_H_

#include <string>
#include <unistd.h>
#include <boost/function.hpp>
#include <json/json.h>
#include <llhttp.h>
#include <Constants.h>
#include <FileDescriptor.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>
#include <qel/thread.h>
#include "Shared/ApiServerUtils/Authorization.h"
#include "Shared/ApiServerUtils/LogReopening.h"
#include "Shared/ApiServerUtils/Replies.h"

namespace ApiServerUtils {

// Receives the info endpoint's object before it is sent, to add members.
typedef boost::function<void (Json::Value &doc)> InfoDocumentFilter;

// The info endpoint's object: pid, program name and version, API version.
Json::Value makeInfoDocument();

template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessPing(ApiServer *server, Client *client, Request *req) {
	Authorization auth(authorize(server, client, req));
	if (auth.mayReadPool || auth.mayInspectState) {
		apiServerReplyNoCache(server, client, req, 200, "{ \"status\": \"ok\" }",
			JSON_CONTENT_TYPE);
	} else {
		apiServerRespondWith401(server, client, req);
	}
}

template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessInfo(ApiServer *server, Client *client, Request *req,
	const InfoDocumentFilter &filter = InfoDocumentFilter())
{
	Authorization auth(authorize(server, client, req));
	if (auth.mayReadPool || auth.mayInspectState) {
		Json::Value doc(makeInfoDocument());
		if (filter) {
			filter(doc);
		}
		apiServerReplyNoCache(server, client, req, 200, doc.toStyledString(),
			JSON_CONTENT_TYPE);
	} else {
		apiServerRespondWith401(server, client, req);
	}
}

// POST only (405 before any authorisation). Notifies the server's
// `exitEvent`; its owner does the shutting down.
template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessShutdown(ApiServer *server, Client *client, Request *req) {
	if (req->method != HTTP_POST) {
		apiServerRespondWith405(server, client, req);
	} else if (authorize(server, client, req).mayAdminister) {
		server->exitEvent->notify();
		apiServerReplyNoCache(server, client, req, 200, "{ \"status\": \"ok\" }",
			JSON_CONTENT_TYPE);
	} else {
		apiServerRespondWith401(server, client, req);
	}
}

template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessBacktraces(ApiServer *server, Client *client, Request *req) {
	if (authorize(server, client, req).mayInspectState) {
		std::string backtraces = qel::thread::all_backtraces();
		apiServerReplyNoCache(server, client, req, 200,
			cvn_pstrdup(req->pool, backtraces), "text/plain");
	} else {
		apiServerRespondWith401(server, client, req);
	}
}

// POST only (405 before any authorisation). See reopenLogFile().
template<typename ApiServer, typename Client, typename Request>
void
apiServerProcessReopenLogs(ApiServer *server, Client *client, Request *req) {
	if (req->method != HTTP_POST) {
		apiServerRespondWith405(server, client, req);
	} else if (authorize(server, client, req).mayAdminister) {
		std::string body;
		int status = reopenLogFile(body);
		ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
		headers.insert(req->pool, "Content-Type", JSON_CONTENT_TYPE);
		apiServerReply(server, client, req, status, headers, body);
	} else {
		apiServerRespondWith401(server, client, req);
	}
}

// Serves `path` when it is one of the endpoints above: "/ping.json",
// "/info.json" and "/version.json" (info without a filter),
// "/shutdown.json", "/backtraces.txt", "/reopen_logs.json" (exact
// matches). Returns false, having done nothing, for any other path.
template<typename ApiServer, typename Client, typename Request>
bool
apiServerRouteCommonEndpoint(ApiServer *server, Client *client, Request *req,
	const StaticString &path)
{
	if (path == "/ping.json") {
		apiServerProcessPing(server, client, req);
	} else if (path == "/info.json" || path == "/version.json") {
		apiServerProcessInfo(server, client, req);
	} else if (path == "/shutdown.json") {
		apiServerProcessShutdown(server, client, req);
	} else if (path == "/backtraces.txt") {
		apiServerProcessBacktraces(server, client, req);
	} else if (path == "/reopen_logs.json") {
		apiServerProcessReopenLogs(server, client, req);
	} else {
		return false;
	}
	return true;
}

} // namespace ApiServerUtils

#endif
