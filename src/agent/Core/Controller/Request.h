// Core::Request: one HTTP request that the request controller carries from
// the web-server module to an application process: the HTTP layer's record
// plus the controller's state, flags, pool options, session, application
// channels and parsed application response.
//
// Request objects are recycled through the controller's freelist:
// reinitializeRequest() resets the fields below at the start of every
// request, deinitializeRequest() releases what a request held. Used only on
// the owning controller's event-loop thread; only the reference count of
// the base is touched by other threads.
#ifndef _CORVANE_CORE_CONTROLLER_REQUEST_H_
#define _CORVANE_CORE_CONTROLLER_REQUEST_H_

#include <ev.h>
#include <boost/cstdint.hpp>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/LString.h>
#include <ServerKit/FdSinkChannel.h>
#include <ServerKit/FdSourceChannel.h>
#include <ServerKit/FileBufferedChannel.h>
#include <ServerKit/HttpRequest.h>
#include "Core/ApplicationPool/Options.h"
#include "Core/Controller/AppResponse.h"
#include "Core/Controller/ControllerConfig.h"
#include "Core/Controller/PreparedAppHeader.h"
#include "Core/ApplicationPool/AbstractSession.h"
#include "Core/ApplicationPool/ExceptionPtr.h"
#include "Core/ApplicationPool/GetCallback.h"
#include "Core/ApplicationPool/Pool.h"

namespace Core {

class Request: public ServerKit::BaseHttpRequest {
public:
	enum State {
		ANALYZING_REQUEST,
		BUFFERING_REQUEST_BODY,
		CHECKING_OUT_SESSION,
		SENDING_HEADER_TO_APP,
		FORWARDING_BODY_TO_APP,
		WAITING_FOR_APP_OUTPUT
	};

	enum HalfClosePolicy {
		HALF_CLOSE_POLICY_UNINITIALIZED,
		// Shut down the application socket's write side at the body's end.
		HALF_CLOSE_AT_BODY_END,
		// ... when the next request shows an early read error.
		HALF_CLOSE_ON_EARLY_READ_ERROR,
		// Done; the application connection is not kept.
		HALF_CLOSE_DONE
	};

	// Loop time of onRequestBegin.
	double startedAt;

	State state: 3;
	// "D": pass the response body on without its chunked framing.
	bool dechunkResponse: 1;
	// "B": buffer the whole body before checkout.
	bool requestBodyBuffering: 1;
	// "S": the client's connection to the web server is HTTPS.
	bool https: 1;
	bool stickySession: 1;
	// Session initiation attempts so far.
	unsigned int sessionCheckoutTry: 4;
	HalfClosePolicy halfClosePolicy: 2;
	// appResponse was reinitialised and must be deinitialised.
	bool appResponseInitialized: 1;
	// "C": pass no 100 Continue on to the client.
	bool strip100Continue: 1;
	bool hasPragma: 1;
	// The controller has sent the client a 100 Continue of its own.
	bool sent100Continue: 1;
	// Sent once more, on a new application connection, after a kept-alive
	// one ended before any byte of an answer (RequestResending.cpp).
	bool resentOnNewConnection: 1;

	// Seconds.
	boost::uint32_t connectTimeout;
	// Copied from the pool-options cache; texts point into this request's
	// pool or into the cached entry.
	ApplicationPool2::Options poolOptions;
	ApplicationPool2::SessionPtr session;
	// Prepared while the request waits for a session; see its header.
	PreparedAppHeader preparedHeader;
	const LString *hostHeader;
	ControllerRequestConfigPtr requestConfig;

	ev_io connectWatcher;
	ev_timer connectTimer;
	ServerKit::FdSinkChannel appSink;
	ServerKit::FdSourceChannel appSource;
	AppResponse appResponse;

	ServerKit::FileBufferedChannel bodyBuffer;
	boost::uint64_t bodyBytesBuffered;

	// Empty when the request is not cacheable.
	HashedStaticString turboCacheKey;
	LString *cacheControlHeader;
	LString *varyCookieValue;
	// Contiguous value of "!~CORVANE_ENV_VARS".
	LString *envvarsHeader;

	ServerKit::HttpRequestLink<Request> nextRequest;

	Request()
		: startedAt(0),
		  state(ANALYZING_REQUEST),
		  dechunkResponse(false),
		  requestBodyBuffering(false),
		  https(false),
		  stickySession(false),
		  sessionCheckoutTry(0),
		  halfClosePolicy(HALF_CLOSE_POLICY_UNINITIALIZED),
		  appResponseInitialized(false),
		  strip100Continue(false),
		  hasPragma(false),
		  sent100Continue(false),
		  resentOnNewConnection(false),
		  connectTimeout(30),
		  hostHeader(NULL),
		  bodyBytesBuffered(0),
		  cacheControlHeader(NULL),
		  varyCookieValue(NULL),
		  envvarsHeader(NULL)
	{
		ev_init(&connectWatcher, NULL);
		ev_init(&connectTimer, NULL);
	}

	// "ANALYZING_REQUEST" ... "WAITING_FOR_APP_OUTPUT"; "UNKNOWN" otherwise.
	const char *getStateString() const;
};

} // namespace Core

#endif
