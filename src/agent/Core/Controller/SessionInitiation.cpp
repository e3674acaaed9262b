// Core::Controller: connecting a checked-out session to its process without
// blocking the loop, and retrying with a fresh checkout when that fails.
#include "Core/Controller/Controller.h"

#include <sys/socket.h>
#include <cerrno>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include "Core/Controller/StaticCallbackLogging.h"

namespace Core {

using namespace std;
using namespace ServerKit;

// Attempts counted from 1; the tenth failure gives up.
static const unsigned int MAX_SESSION_CHECKOUT_TRY = 10;

// A session that the hand-over has connected, or that connects at once, goes straight on; a
// pending connect is left to the two watchers. A failed connect goes to
// handleSessionInitiationError, which may try again with another checkout.
void
Controller::initiateSession(Client *client, Request *req) {
	// Counting from 0, the first attempt stores 1 and the tenth 10, where retrying stops, so the
	// wrap from 15 to 0 lies outside the range that retries reach.
	req->sessionCheckoutTry = (req->sessionCheckoutTry + 1) % 16;
	if (req->preparedHeader.initiated) {
		SKC_DEBUG(client, "Session initiated with an idle connection on hand-over");
		finishInitiatingSession(client, req);
		return;
	}
	try {
		// False means that the connect is still pending, not that it failed; failures arrive as
		// exceptions.
		bool connected = req->resentOnNewConnection
			? req->session->initiateWithNewConnection() : req->session->initiate();
		if (!connected) {
			SKC_DEBUG(client, "Session socket connection in progress");
			struct ev_loop *loop = ctx->libev->getLoop();
			ev_io_init(&req->connectWatcher, onSessionSocketConnected,
				req->session->fd(), getSessionSocketConnectIoWatchConditions());
			// The watchers hold a plain pointer and no reference, so both must be stopped before
			// the request goes away.
			req->connectWatcher.data = req;
			// The repeat value 0 makes the timer fire once, after which libev has stopped it by
			// itself; the timeout callback therefore stops just the I/O watcher.
			ev_timer_init(&req->connectTimer, onSessionSocketConnectTimeout,
				getSessionSocketEffectiveConnectTimeout(req), 0);
			req->connectTimer.data = req;
			ev_io_start(loop, &req->connectWatcher);
			ev_timer_start(loop, &req->connectTimer);
			return;
		}
		SKC_DEBUG(client, "Session socket immediately connected");
	} catch (const qel::tracable_exception &e) {
		handleSessionInitiationError(client, req, e);
		return;
	}
	// Outside the try block, so an exception from here on reaches the caller, which ends the
	// request, and is not retried as a failed connect.
	finishInitiatingSession(client, req);
}

void
Controller::finishInitiatingSession(Client *client, Request *req) {
	int fd = req->session->fd();
	SKC_DEBUG(client, "Session initiated: fd=" << fd);
	req->appSink.reinitialize(fd);
	long long parkedIn = req->session->connectionEdgeSet();
	// The process answers only once it has the request, which goes out
	// after this: a read now would find nothing. A request that the
	// hand-over sent already may have its answer waiting.
	req->appSource.awaitsFirstEdge = !req->preparedHeader.initiated;
	if (req->session->reusesConnection()) {
		// Usually the previous request on it ended in this same loop
		// iteration (its session's close served this waiter).
		req->appSource.reinitializeOnWatchedDescriptor(fd, parkedIn);
	} else {
		req->appSource.reinitialize(fd, parkedIn);
	}
	reinitializeAppResponse(client, req);
	sendHeaderToApp(client, req);
}

void
Controller::onSessionSocketConnected(struct ev_loop *loop, ev_io *io, int revents) {
	Request *req = static_cast<Request *>(io->data);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	// Both watchers stop before anything else, because a retry may initialize them again and libev
	// forbids that on an active watcher.
	ev_io_stop(loop, &req->connectWatcher);
	if (ev_is_active(&req->connectTimer)) {
		ev_timer_stop(loop, &req->connectTimer);
	}
	// libev can also wake a watcher with EV_ERROR, in which case nothing is known about the
	// connect.
	if (!(revents & EV_WRITE)) {
		self->handleSessionInitiationError(client, req, RuntimeException(
			"Unknown error occurred while waiting for socket connect to finish"));
		return;
	}
	// Writable means that the connect has finished, not that it succeeded; SO_ERROR holds the
	// outcome, 0 for success or an errno value such as ECONNREFUSED.
	int error = 0;
	socklen_t len = sizeof(error);
	if (getsockopt(req->session->fd(), SOL_SOCKET, SO_ERROR, &error, &len) == -1) {
		int e = errno;
		self->handleSessionInitiationError(client, req,
			SystemException("Cannot check socket status", e));
	} else if (error != 0) {
		self->handleSessionInitiationError(client, req,
			SystemException("Cannot connect socket", error));
	} else {
		try {
			self->finishInitiatingSession(client, req);
		} catch (const std::exception &e) {
			self->endRequestAfterException(&client, &req, "onSessionSocketConnected", e);
		}
	}
}

void
Controller::onSessionSocketConnectTimeout(struct ev_loop *loop, ev_timer *timer, int revents) {
	(void) revents;
	Request *req = static_cast<Request *>(timer->data);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	ev_io_stop(loop, &req->connectWatcher);
	self->handleSessionInitiationError(client, req,
		SystemException("Waiting on socket connect timed out", ETIMEDOUT));
}

void
Controller::handleSessionInitiationError(Client *client, Request *req, const std::exception &e) {
	if (req->sessionCheckoutTry < MAX_SESSION_CHECKOUT_TRY) {
		SKC_DEBUG(client, "Error initiating session (" << e.what()
			<< "); retrying (attempt " << req->sessionCheckoutTry << ")");
		// The closure captures a bare pointer; this reference keeps the request alive until
		// checkoutSessionLater drops it.
		refRequest(req, __FILE__, __LINE__);
		ctx->libev->runLater([req]() { checkoutSessionLater(req); });
	} else {
		SKC_LOG(::LoggingKit::ERROR, client, "Error initiating session (" << e.what()
			<< "); giving up after too many retries");
		endRequestAsGatewayTimeout(&client, &req);
	}
}

void
Controller::checkoutSessionLater(Request *referenced) {
	// Ending the request clears `req`; the reference is dropped all the same.
	Request *req = referenced;
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	SKC_LOG_FROM(self, ::LoggingKit::DEBUG3, client, "Event: checkoutSessionLater");
	// The request may have ended while the call was queued; then just the reference is left to
	// drop.
	if (!req->ended()) {
		try {
			self->checkoutSession(client, req);
		} catch (const std::exception &e) {
			self->endRequestAfterException(&client, &req, "checkoutSessionLater", e);
		}
	}
	self->unrefRequest(referenced, __FILE__, __LINE__);
}

} // namespace Core
