// The operations shared by the administrative API servers of the watchdog
// and the core: authorisation, the plain error replies, the common endpoints
// (ping, info/version, shutdown, backtraces, reopen-logs), the start of a
// request and the handling of an exception out of its handler, the internal
// HTTP request and log reinheritance.
//
// The operations are templates over an API server's types: `ApiServer` (the
// server class, a ServerKit::HttpServer), `Client` (its client class) and
// `Request` (its request class, a ServerKit::BaseHttpRequest). The server
// type must provide:
// - `getApiAccountDatabase()`: its ApiAccountUtils::ApiAccountDatabase,
//   read on the server's loop thread;
// - `authorizeByUid(uid_t)` and `authorizeByApiKey(const ApiKey &)`,
//   returning bool: whether such a caller may read and modify the pool;
// - `exitEvent`: an EventFd pointer, notified by the shutdown endpoint;
// - `getClientName(client, buffer, size)`: the client's name for log lines;
// - the HTTP server's `writeSimpleResponse`, `endRequest`, `refRequest` and
//   `unrefRequest`, and its `ctx` with the loop's SafeLibev.
// ApiServerBase (ApiServerUtils/ApiServerBase.h) provides the accounts and
// the exit event to a server class derived from it.
// Everything runs on the server's event-loop thread, except the exchange of
// an internal request, which has a thread of its own.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_H_

#include "Shared/ApiServerUtils/ApiServerBase.h"
#include "Shared/ApiServerUtils/Authorization.h"
#include "Shared/ApiServerUtils/ClientName.h"
#include "Shared/ApiServerUtils/Credentials.h"
#include "Shared/ApiServerUtils/Endpoints.h"
#include "Shared/ApiServerUtils/ErrorBody.h"
#include "Shared/ApiServerUtils/HandlerExceptions.h"
#include "Shared/ApiServerUtils/InternalHttpRequest.h"
#include "Shared/ApiServerUtils/LogReinheritance.h"
#include "Shared/ApiServerUtils/LogReopening.h"
#include "Shared/ApiServerUtils/Replies.h"

#endif
