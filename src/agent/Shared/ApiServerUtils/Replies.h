// The plain error replies of the administrative API servers (401, 404,
// 405, 413, 422) and the reply helper that every common operation answers
// with. Templates over the server, client and request types of an API
// server (see ApiServerUtils.h); on the server's event-loop thread only.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_REPLIES_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_REPLIES_H_

#include <StaticString.h>
#include <ServerKit/HeaderTable.h>

namespace ApiServerUtils {

// The texts of the replies, byte for byte.
extern const char CACHE_CONTROL_NO_CACHE[];   // "no-cache, no-store, must-revalidate"
extern const char JSON_CONTENT_TYPE[];        // "application/json"
extern const char BASIC_AUTH_CHALLENGE[];     // "Basic realm=\"api\""

// Reply header tables are small and built per reply.
const unsigned int REPLY_HEADER_TABLE_SIZE = 64;

// Writes `body` with `headers` and ends the request unless it has ended
// already (the client went away, or writing failed).
template<typename ApiServer, typename Client, typename Request>
inline void
apiServerReply(ApiServer *server, Client *client, Request *req, int status,
	const ServerKit::HeaderTable &headers, const StaticString &body)
{
	server->writeSimpleResponse(client, status, &headers, body);
	if (!req->ended()) {
		server->endRequest(&client, &req);
	}
}

// A reply with the no-cache header and, when given, a content type.
template<typename ApiServer, typename Client, typename Request>
inline void
apiServerReplyNoCache(ApiServer *server, Client *client, Request *req, int status,
	const StaticString &body, const char *contentType = NULL)
{
	ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
	headers.insert(req->pool, "Cache-Control", CACHE_CONTROL_NO_CACHE);
	if (contentType != NULL) {
		headers.insert(req->pool, "Content-Type", contentType);
	}
	apiServerReply(server, client, req, status, headers, body);
}

template<typename ApiServer, typename Client, typename Request>
inline void
apiServerRespondWith401(ApiServer *server, Client *client, Request *req) {
	ServerKit::HeaderTable headers(REPLY_HEADER_TABLE_SIZE);
	headers.insert(req->pool, "Cache-Control", CACHE_CONTROL_NO_CACHE);
	headers.insert(req->pool, "WWW-Authenticate", BASIC_AUTH_CHALLENGE);
	apiServerReply(server, client, req, 401, headers, "Unauthorized");
}

template<typename ApiServer, typename Client, typename Request>
inline void
apiServerRespondWith404(ApiServer *server, Client *client, Request *req) {
	apiServerReplyNoCache(server, client, req, 404, "Not found");
}

template<typename ApiServer, typename Client, typename Request>
inline void
apiServerRespondWith405(ApiServer *server, Client *client, Request *req) {
	apiServerReplyNoCache(server, client, req, 405, "Method not allowed");
}

template<typename ApiServer, typename Client, typename Request>
inline void
apiServerRespondWith413(ApiServer *server, Client *client, Request *req) {
	apiServerReplyNoCache(server, client, req, 413, "Request body too large");
}

// `message` is sent unchanged.
template<typename ApiServer, typename Client, typename Request>
inline void
apiServerRespondWith422(ApiServer *server, Client *client, Request *req,
	const StaticString &message)
{
	apiServerReplyNoCache(server, client, req, 422, message, "text/plain; charset=utf-8");
}

} // namespace ApiServerUtils

#endif
