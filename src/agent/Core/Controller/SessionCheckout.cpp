// Core::Controller: asking the application pool for a session and bringing
// its answer back onto the controller's event-loop thread.
#include "Core/Controller/Controller.h"

#include <cctype>
#include <cstdio>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

using namespace std;
using namespace ServerKit;
using ApplicationPool2::SessionPtr;
using ApplicationPool2::ExceptionPtr;
using ApplicationPool2::GetCallback;

void
Controller::checkoutSession(Client *client, Request *req) {
	if (mainConfig.benchmarkMode == BM_BEFORE_CHECKOUT) {
		writeBenchmarkResponse(&client, &req, true);
		return;
	}
	SKC_DEBUG2(client, "Checking out session: appRoot=" << req->poolOptions.appRoot);
	req->state = Request::CHECKING_OUT_SESSION;
	// No body data may flow while there is no session.
	if (req->requestBodyBuffering) {
		assert(!req->bodyBuffer.isStarted());
	} else {
		assert(!req->bodyChannel.isStarted());
	}
	req->poolOptions.currentTime = SystemTime::getUsec();
	// The session then keeps its idle connections on this loop, and one
	// closing here serves this loop's waiters first.
	req->poolOptions.callerThread = mainConfig.threadNumber;

	req->preparedHeader.reset();

	refRequest(req, __FILE__, __LINE__);
	GetCallback callback;
	callback.func = sessionCheckedOut;
	callback.userData = req;
	try {
		asyncGetFromApplicationPool(req, callback);
	} catch (...) {
		// The pool did not take the checkout: no answer will come.
		unrefRequest(req, __FILE__, __LINE__);
		throw;
	}
	prepareHeaderForHandOver(req);
}

void
Controller::asyncGetFromApplicationPool(Request *req, const GetCallback &callback) {
	appPool->asyncGet(req->poolOptions, callback, true);
}

int
Controller::getSessionSocketConnectIoWatchConditions() const {
	return EV_WRITE;
}

double
Controller::getSessionSocketEffectiveConnectTimeout(const Request *req) const {
	return req->connectTimeout;
}

void
Controller::sessionCheckedOut(const SessionPtr &session, const ExceptionPtr &e,
	void *userData)
{
	Request *req = static_cast<Request *>(userData);
	Client *client = static_cast<Client *>(req->client);
	Controller *self = getServerFromClient(client);
	if (self->ctx->libev->onEventLoopThread()) {
		self->sessionCheckedOutFromEventLoopThread(client, req, session, e);
		self->unrefRequest(req, __FILE__, __LINE__);
	} else {
		if (e == NULL && session != NULL) {
			// The process gets the request now, not once this loop has
			// woken up for the hand-over.
			sendPreparedHeaderOnHandOver(req, session);
		}
		// The command's copies are dropped as soon as it has run, so that
		// an unused session is closed then and not when the loop
		// discards the command.
		SessionPtr sessionCopy = session;
		ExceptionPtr exceptionCopy = e;
		self->ctx->libev->runLater([self, client, req, sessionCopy, exceptionCopy]() mutable {
			self->sessionCheckedOutFromAnotherThread(client, req, sessionCopy, exceptionCopy);
			sessionCopy.reset();
			exceptionCopy.reset();
		});
	}
}

void
Controller::sessionCheckedOutFromAnotherThread(Client *client, Request *req,
	SessionPtr session, ExceptionPtr e)
{
	SKC_DEBUG3(client, "Event: sessionCheckedOutFromAnotherThread");
	sessionCheckedOutFromEventLoopThread(client, req, session, e);
	unrefRequest(req, __FILE__, __LINE__);
}

void
Controller::sessionCheckedOutFromEventLoopThread(Client *client, Request *req,
	const SessionPtr &session, const ExceptionPtr &e)
{
	if (req->ended()) {
		// The session is dropped unused, which closes it.
		return;
	}
	try {
		if (mainConfig.benchmarkMode == BM_AFTER_CHECKOUT) {
			writeBenchmarkResponse(&client, &req, true);
		} else if (e == NULL) {
			SKC_DEBUG(client, "Session checked out: pid=" << session->getPid()
				<< ", gupid=" << session->getGupid());
			req->session = session;
			maybeSend100Continue(client, req);
			initiateSession(client, req);
		} else {
			reportSessionCheckoutError(client, req, e);
		}
	} catch (const std::exception &e2) {
		endRequestAfterException(&client, &req, "sessionCheckedOut", e2);
	}
}

// Header values such as "expect" are case-insensitive tokens; `lower` is
// given in lower case.
static bool
equalsIgnoringCase(const LString *str, const StaticString &lower) {
	if (str->size != lower.size()) {
		return false;
	}
	unsigned int pos = 0;
	for (const LString::Part *part = str->head; part != NULL; part = part->next) {
		for (unsigned int i = 0; i < part->size; i++, pos++) {
			if (tolower((unsigned char) part->data[i]) != lower[pos]) {
				return false;
			}
		}
	}
	return true;
}

void
Controller::maybeSend100Continue(Client *client, Request *req) {
	// An application that speaks HTTP gets the "expect" header and answers
	// it on its own.
	if (clientAwaits100Continue(req) && req->session->getProtocol() == "session") {
		write100Continue(client, req);
	}
}

bool
Controller::clientAwaits100Continue(Request *req) {
	int version = req->httpMajor * 1000 + req->httpMinor * 10;
	if (version <= 1009 || !req->hasBody() || req->strip100Continue || req->sent100Continue) {
		return false;
	}
	const LString *expect = req->headers.lookup(HTTP_EXPECT);
	return expect != NULL && equalsIgnoringCase(expect, "100-continue");
}

void
Controller::write100Continue(Client *client, Request *req) {
	const unsigned int BUFSIZE = 32;
	char *buf = (char *) cvn_palloc(req->pool, BUFSIZE);
	int size = snprintf(buf, BUFSIZE, "HTTP/%d.%d 100 Continue\r\n\r\n",
		(int) req->httpMajor, (int) req->httpMinor);
	writeResponse(client, buf, size);
	req->sent100Continue = true;
	if (!req->ended()) {
		// The final response is still written as a complete one.
		req->responseBegun = false;
	}
}

} // namespace Core
