// Core::Controller: a request body that ended short of its announced length
// or its last chunk, whatever the cause (the client reset or closed its
// connection, its input failed, the body buffer failed). An application must
// never take such a body as complete: its connection is reset rather than
// half-closed, so that its next read fails instead of reporting the end.
#include "Core/Controller/Controller.h"

#include <sys/socket.h>
#include <cerrno>
#include <LoggingKit/Logging.h>
#include <ServerKit/Errors.h>

namespace Core {

using namespace std;
using namespace ServerKit;

namespace {

// The body came from the request's buffer after the client had sent all of
// it: a failure is the buffer's, not the client's.
bool
cutByBodyBuffer(const Request *req) {
	return req->requestBodyBuffering && req->state != Request::BUFFERING_REQUEST_BODY;
}

} // namespace

void
Controller::endRequestAsCutBody(Client **client, Request **req, int errcode) {
	resetAppConnection(*client, *req);
	if (!cutByBodyBuffer(*req)) {
		disconnectWithClientBodyReadError(client, *req, errcode);
		return;
	}
	SKC_LOG(::LoggingKit::ERROR, *client, "Cannot read the buffered request body back: "
		<< getErrorDesc(errcode) << " (errno=" << errcode << ")");
	if ((*req)->responseBegun) {
		disconnect(client);
	} else {
		(*req)->wantKeepAlive = false;
		endRequestWithSimpleResponse(client, req,
			getFormattedMessage(*req, "Internal Server Error"), 500);
	}
}

void
Controller::resetAppConnection(Client *client, Request *req) {
	if (req->session == NULL || req->session->isClosed() || req->session->fd() == -1) {
		return;
	}
	SKC_DEBUG2(client, "Resetting the application connection: the request body is incomplete");
	struct linger lingerOption;
	lingerOption.l_onoff = 1;
	lingerOption.l_linger = 0;
	// A failure only means that the socket is gone already.
	::setsockopt(req->session->fd(), SOL_SOCKET, SO_LINGER, &lingerOption,
		sizeof(lingerOption));
	// The connection closes when the ending request drops its session.
	req->halfClosePolicy = Request::HALF_CLOSE_DONE;
}

void
Controller::endRequestAsBodyBufferError(Client **client, Request **req, int errcode) {
	bool storageFull = errcode == ENOSPC || errcode == EDQUOT;
	SKC_LOG(::LoggingKit::ERROR, *client, "Cannot buffer the request body: " << getErrorDesc(errcode)
		<< " (errno=" << errcode << "); answering " << (storageFull ? 507 : 500));
	// Whatever the client still sends is not read.
	(*req)->wantKeepAlive = false;
	if (storageFull) {
		endRequestWithSimpleResponse(client, req,
			getFormattedMessage(*req, "Insufficient Storage"), 507);
	} else {
		endRequestWithSimpleResponse(client, req,
			getFormattedMessage(*req, "Internal Server Error"), 500);
	}
}

} // namespace Core
