// Core::Controller: sending the request head in the session's protocol and
// streaming the body to the application with exact back-pressure, then
// half-closing the application socket when the policy says so.
#include "Core/Controller/Controller.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <ServerKit/Errors.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/StaticCallbackLogging.h"

namespace Core {

using namespace std;
using namespace ServerKit;

static Request *
requestOfChannel(Channel *channel) {
	// The cast is unchecked, so this works only for channels whose hooks carry a Request as
	// userData.
	return static_cast<Request *>(channel->hooks->userData);
}

// Picks the half-close policy, sends the head in the session's protocol, then acts on the state of
// appSink: ready for the body, still busy with the head, or failed. Unless the request stops on
// the way, all three paths start reading the application's output, so an early answer is not held
// up by an unsent body.
void
Controller::sendHeaderToApp(Client *client, Request *req) {
	StaticString protocol = req->session->getProtocol();
	SKC_DEBUG2(client, "Sending headers to application with " << protocol << " protocol");
	req->state = Request::SENDING_HEADER_TO_APP;
	if (req->halfClosePolicy != Request::HALF_CLOSE_POLICY_UNINITIALIZED) {
		P_BUG("Expected req->halfClosePolicy to be 0, got " << (int) req->halfClosePolicy);
	}
	if (protocol == "session") {
		// The two protocols choose differently: a POST with a Content-Length gets
		// HALF_CLOSE_AT_BODY_END here, but HALF_CLOSE_ON_EARLY_READ_ERROR over HTTP. An upgraded
		// request gets HALF_CLOSE_AT_BODY_END in both.
		req->halfClosePolicy = req->bodyType == Request::NO_BODY
			? Request::HALF_CLOSE_ON_EARLY_READ_ERROR : Request::HALF_CLOSE_AT_BODY_END;
		try {
			sendHeaderToAppWithSessionProtocol(client, req);
		} catch (const RuntimeException &e) {
			// Only the environment can fail here; nothing was sent.
			SKC_LOG(::LoggingKit::ERROR, client, "Cannot send the request to the application: "
				<< e.what());
			endRequestAsBadGateway(&client, &req);
			// The call above may have nulled the local pointers, so nothing below may run.
			return;
		}
	} else {
		req->halfClosePolicy = req->upgraded()
			? Request::HALF_CLOSE_AT_BODY_END : Request::HALF_CLOSE_ON_EARLY_READ_ERROR;
		if (!sendHeaderToAppWithHttpProtocol(client, req)) {
			return;
		}
	}

	if (req->appSink.acceptingInput()) {
		sendBodyToApp(client, req);
		// The request may have ended during sendBodyToApp, and its output must not be read then.
		if (!req->ended()) {
			startReadingAppOutput(client, req);
		}
	} else if (req->appSink.mayAcceptInputLater()) {
		SKC_DEBUG3(client, "Waiting for appSink channel to become idle before sending body "
			"to application");
		req->appSink.consumedCallback = sendBodyToAppWhenAppSinkIdle;
		startReadingAppOutput(client, req);
	} else {
		assert(req->appSink.ended() || req->appSink.hasError());
		logAppSocketWriteError(client, req->appSink.errcode);
		// Only the writing side has failed. The application may have answered before it closed, so
		// its output is still read, and no body is sent.
		req->state = Request::WAITING_FOR_APP_OUTPUT;
		startReadingAppOutput(client, req);
	}
}

void
Controller::sendBodyToAppWhenAppSinkIdle(Channel *channel, unsigned int size) {
	(void) size;
	Request *req = requestOfChannel(channel);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	SKC_LOG_FROM(self, ::LoggingKit::DEBUG3, client, "Event: sendBodyToAppWhenAppSinkIdle");
	// Cleared before the body starts, because forwarding may install its own callback, and
	// startUpgradedBodyForwarding takes a non-null one to mean that the sink is busy.
	req->appSink.consumedCallback = NULL;
	if (req->appSink.acceptingInput()) {
		self->sendBodyToApp(client, req);
	} else {
		assert(!req->appSink.ended() || req->appSink.hasError());
		self->logAppSocketWriteError(client, req->appSink.errcode);
		req->state = Request::WAITING_FOR_APP_OUTPUT;
	}
}

// Needs a sink that accepts input. Starting the channel makes the body arrive piece by piece in
// whenSendingRequest_onRequestBody, which also handles its end.
void
Controller::sendBodyToApp(Client *client, Request *req) {
	assert(req->appSink.acceptingInput());
	if (req->hasBody() || req->upgraded()) {
		SKC_DEBUG2(client, "Sending body to application");
		req->state = Request::FORWARDING_BODY_TO_APP;
		// An upgrade's bytes wait until the application has accepted it.
		if (!req->upgraded()) {
			startBodyChannel(client, req);
		}
	} else {
		SKC_DEBUG2(client, "No body to send to application");
		// Must be set before the call below, which checks for this state. For a bodiless request
		// both protocols chose HALF_CLOSE_ON_EARLY_READ_ERROR, so that call leaves the socket
		// open.
		req->state = Request::WAITING_FOR_APP_OUTPUT;
		maybeHalfCloseAppSinkBecauseRequestBodyEndReached(client, req);
	}
}

void
Controller::startUpgradedBodyForwarding(Client *client, Request *req) {
	// A callback pending in this state belongs to resumeRequestBodyChannelWhenAppSinkIdle, which
	// starts the channel itself once the sink has drained. Starting it here would feed a sink that
	// is not ready.
	if (req->state == Request::FORWARDING_BODY_TO_APP && req->upgraded()
		&& req->appSink.consumedCallback == NULL)
	{
		SKC_DEBUG2(client, "Application accepted the upgrade; forwarding client data");
		startBodyChannel(client, req);
	}
}

// Receives body pieces straight from the client or replayed from bodyBuffer through
// onBodyBufferData. An empty buffer marks the end, and errcode tells a clean end from a failure.
Channel::Result
Controller::whenSendingRequest_onRequestBody(Client *client, Request *req,
	const MemoryKit::mbuf &buffer, int errcode)
{
	if (buffer.empty()) {
		// A reset only ends a tunnel; a body cut short is not complete.
		if (errcode != 0 && !(errcode == ECONNRESET && req->upgraded())) {
			endRequestAsCutBody(&client, &req, errcode);
			return Channel::Result(0, true);
		}
		SKC_DEBUG2(client, "End of request body encountered");
		req->state = Request::WAITING_FOR_APP_OUTPUT;
		maybeHalfCloseAppSinkBecauseRequestBodyEndReached(client, req);
		return Channel::Result(0, true);
	}

	SKC_DEBUG3(client, "Forwarding " << buffer.size() << " bytes of client request body ("
		<< req->bodyAlreadyRead
		<< (req->bodyType == Request::CONTENT_LENGTH ? " of " : "")
		<< (req->bodyType == Request::CONTENT_LENGTH
			? toString(req->aux.bodyInfo.contentLength) : string())
		<< " bytes forwarded in total): \""
		<< cEscapeString(StaticString(buffer.start, buffer.size())) << "\"");
	// The sink takes the whole buffer even if that fills it, so each branch below reports
	// buffer.size() as consumed.
	req->appSink.feed(buffer);
	if (req->appSink.acceptingInput()) {
		return Channel::Result(buffer.size(), false);
	} else if (req->appSink.mayAcceptInputLater()) {
		SKC_DEBUG3(client, "Waiting for appSink channel to become idle before continuing "
			"sending body to application");
		// The callback and the stop belong together: a stopped channel without the callback would
		// never resume, and a running one would feed a sink that is not accepting input.
		req->appSink.consumedCallback = resumeRequestBodyChannelWhenAppSinkIdle;
		stopBodyChannel(client, req);
		return Channel::Result(buffer.size(), false);
	} else {
		assert(!req->ended());
		assert(req->appSink.hasError());
		logAppSocketWriteError(client, req->appSink.errcode);
		// The rest of the body has nowhere to go, so its channel stays stopped while the request
		// waits for a possible answer.
		req->state = Request::WAITING_FOR_APP_OUTPUT;
		stopBodyChannel(client, req);
		return Channel::Result(buffer.size(), false);
	}
}

void
Controller::disconnectWithClientBodyReadError(Client **client, Request *req, int errcode) {
	const unsigned int BUFSIZE = 1024;
	char *message = (char *) cvn_pnalloc(req->pool, BUFSIZE);
	int size = snprintf(message, BUFSIZE, "error reading request body: %s (errno=%d)",
		getErrorDesc(errcode), errcode);
	// snprintf returns the length the full text would have had. For a text of 1100 characters the
	// buffer holds 1023 and a NUL, and the minimum of 1100 and 1023 keeps the view inside it.
	disconnectWithError(client, StaticString(message, std::min<int>(size, BUFSIZE - 1)),
		LoggingKit::WARN);
}

void
Controller::resumeRequestBodyChannelWhenAppSinkIdle(Channel *channel, unsigned int size) {
	(void) size;
	Request *req = requestOfChannel(channel);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	SKC_LOG_FROM(self, ::LoggingKit::DEBUG3, client,
		"Event: resumeRequestBodyChannelWhenAppSinkIdle");
	// The callback is installed only while the body is being forwarded, so another state means
	// that the request moved on without clearing it.
	if (req->state != Request::FORWARDING_BODY_TO_APP) {
		P_BUG("Expected req->state to be " << (int) Request::FORWARDING_BODY_TO_APP
			<< ", got " << (int) req->state);
	}
	// Cleared before the restart, since the next piece may fill the sink again and install the
	// callback anew.
	req->appSink.consumedCallback = NULL;
	if (req->appSink.acceptingInput()) {
		self->startBodyChannel(client, req);
	} else {
		assert(!req->ended());
		assert(req->appSink.hasError());
		self->logAppSocketWriteError(client, req->appSink.errcode);
		req->state = Request::WAITING_FOR_APP_OUTPUT;
	}
}

// Tells the application that the body is over by closing only the writing direction; its response
// can still be read from the same socket. Callers must have set WAITING_FOR_APP_OUTPUT first.
void
Controller::maybeHalfCloseAppSinkBecauseRequestBodyEndReached(Client *client, Request *req) {
	if (req->state != Request::WAITING_FOR_APP_OUTPUT) {
		P_BUG("Expected req->state to be " << (int) Request::WAITING_FOR_APP_OUTPUT
			<< ", got " << (int) req->state);
	}
	if (req->halfClosePolicy == Request::HALF_CLOSE_AT_BODY_END) {
		SKC_DEBUG3(client, "Half-closing application socket with SHUT_WR because end of "
			"request body reached");
		// Recording this makes a second call do nothing.
		req->halfClosePolicy = Request::HALF_CLOSE_DONE;
		// A failure only means that the socket is gone already.
		::shutdown(req->session->fd(), SHUT_WR);
	}
}

void
Controller::startBodyChannel(Client *client, Request *req) {
	(void) client;
	// With buffering the body is replayed from bodyBuffer, otherwise it comes straight from the
	// client. stopBodyChannel tests the same flag, so both act on the same channel.
	if (req->requestBodyBuffering) {
		req->bodyBuffer.start();
	} else {
		req->bodyChannel.start();
	}
}

void
Controller::stopBodyChannel(Client *client, Request *req) {
	(void) client;
	if (req->requestBodyBuffering) {
		req->bodyBuffer.stop();
	} else {
		req->bodyChannel.stop();
	}
}

// Only logs. Each caller sets the request's state itself and leaves the request open, so a failed
// write does not end it.
void
Controller::logAppSocketWriteError(Client *client, int errcode) {
	if (errcode == EPIPE) {
		SKC_LOG(::LoggingKit::INFO, client, "App socket write error: the application closed "
			"the socket prematurely (Broken pipe; errno=" << errcode << ")");
	} else {
		SKC_LOG(::LoggingKit::INFO, client, "App socket write error: "
			<< getErrorDesc(errcode) << " (errno=" << errcode << ")");
	}
}

} // namespace Core
