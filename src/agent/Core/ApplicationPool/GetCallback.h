// ApplicationPool2::GetCallback: how the caller of a checkout learns its
// result.
//
// The contract (what the request controller relies on):
// 1. For every asyncGet the callback is called exactly once.
// 2. With exactly one of a non-null session and a non-null exception (one
//    of the types ErrorTransport.h carries).
// 3. A result known at once is delivered inside asyncGet on the calling
//    thread, after the pool lock was released (with lockNow false: while
//    the caller still holds it).
// 4. Otherwise later, on whichever pool thread resolves the waiter, after
//    the pool lock was released.
// 5. The callback may copy the session pointer to keep the session, and
//    may call back into the pool unless it runs under the caller's lock.
#ifndef _CORVANE_APPLICATION_POOL_GET_CALLBACK_H_
#define _CORVANE_APPLICATION_POOL_GET_CALLBACK_H_

#include <Core/ApplicationPool/AbstractSession.h>
#include <Core/ApplicationPool/ExceptionPtr.h>

namespace ApplicationPool2 {

struct GetCallback {
	typedef void (*Function)(const SessionPtr &session, const ExceptionPtr &e,
		void *userData);

	Function func;
	// Passed back unchanged (the request controller's request).
	void *userData;

	void operator()(const SessionPtr &session, const ExceptionPtr &e) const {
		func(session, e, userData);
	}

	// The same, for binding into a deferred action.
	static void call(GetCallback callback, const SessionPtr &session,
		const ExceptionPtr &e)
	{
		callback(session, e);
	}
};

} // namespace ApplicationPool2

#endif
