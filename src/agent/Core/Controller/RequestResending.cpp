// Core::Controller: a request sent once more, on a new connection, when the
// kept-alive connection it was sent on ended before any byte of an answer
// (or refused the request's head: an application that speaks HTTP gets it
// written at once).
//
// The idle connection was checked for a close at checkout (Socket.cpp), but
// the process may close it a moment later, before it has read the request:
// it was exiting, or its keep-alive time ran out. The request then never
// reached the application, and the client would get a 502 for nothing. As
// the same ending can also mean that the process died while working on it,
// only a request that may be applied twice is sent again, and only once.
#include "Core/Controller/Controller.h"

#include <cerrno>
#include <LoggingKit/Logging.h>
#include "Core/Controller/StaticCallbackLogging.h"

namespace Core {

using namespace std;
using namespace ServerKit;

static bool
isIdempotentMethod(int method) {
	switch (method) {
	case HTTP_GET:
	case HTTP_HEAD:
	case HTTP_OPTIONS:
	case HTTP_TRACE:
	case HTTP_PUT:
	case HTTP_DELETE:
		return true;
	default:
		return false;
	}
}

bool
Controller::mayResendOnNewConnection(Request *req, int errcode) {
	const AppResponse &resp = req->appResponse;
	return (errcode == 0 || errcode == ECONNRESET || errcode == EPIPE)
		&& !req->resentOnNewConnection
		&& !req->ended()
		&& !req->responseBegun
		&& req->session != NULL
		&& req->session->connectionServedBefore()
		&& resp.httpState == AppResponse::PARSING_HEADERS
		&& resp.parseContext.headerParser != NULL
		&& resp.parseContext.headerParser->headSize == 0
		// A client's half-close was passed on: the process may end the
		// connection in answer to it.
		&& req->halfClosePolicy != Request::HALF_CLOSE_DONE
		&& req->bodyType == Request::NO_BODY
		&& !req->upgraded()
		&& isIdempotentMethod(req->method);
}

void
Controller::resendOnNewConnectionLater(Client *client, Request *req) {
	SKC_DEBUG(client, "Application closed a kept-alive connection before answering; "
		"sending the request again on a new connection");
	req->resentOnNewConnection = true;
	// Out of the application source's callback, which is ending it.
	refRequest(req, __FILE__, __LINE__);
	ctx->libev->runLater([req]() { resendOnNewConnection(req); });
}

void
Controller::resendOnNewConnection(Request *referenced) {
	// Ending the request clears `req`; the reference is dropped all the same.
	Request *req = referenced;
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	SKC_LOG_FROM(self, ::LoggingKit::DEBUG3, client, "Event: resendOnNewConnection");
	if (!req->ended()) {
		try {
			// The failed connection is closed, and the process's slot freed
			// before the next checkout asks for one.
			req->session->close(false, false);
			req->session.reset();
			req->appSink.consumedCallback = NULL;
			req->appSink.deinitialize();
			req->appSource.deinitialize();
			self->deinitializeAppResponse(client, req);
			req->halfClosePolicy = Request::HALF_CLOSE_POLICY_UNINITIALIZED;
			self->checkoutSession(client, req);
		} catch (const std::exception &e) {
			self->endRequestAfterException(&client, &req, "resendOnNewConnection", e);
		}
	}
	self->unrefRequest(referenced, __FILE__, __LINE__);
}

} // namespace Core
