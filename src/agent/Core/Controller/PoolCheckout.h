// What the request controller uses of the application pool to check out a
// session: the session handle (`AbstractSession`, `SessionPtr`), the
// error handle (`ExceptionPtr`), the checkout callback (`GetCallback`) and
// the one pool call it makes (`Pool::asyncGet`).
//
// The pool itself lives in Core/ApplicationPool/; until its Pool and
// Session classes are part of this tree, this header declares exactly the
// interface the controller calls, with the same names and signatures, so
// that the pool's own headers can take its place without changes to the
// controller.
//
// Thread safety: a session's reference count is atomic; everything else
// about a session is used by one thread at a time. `Pool::asyncGet` may be
// called from any thread.
#ifndef _CORVANE_CORE_CONTROLLER_POOL_CHECKOUT_H_
#define _CORVANE_CORE_CONTROLLER_POOL_CHECKOUT_H_

#include <sys/types.h>
#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <StaticString.h>
#include <qel/tracable_exception.h>
#include "Core/ApplicationPool/Options.h"

namespace SpawningKit {
	class Context;
}

namespace ApplicationPool2 {

// A checked-out connection slot on one application process. Releasing the
// last reference to a session that was not closed closes it as
// unsuccessful, without keeping its connection.
class AbstractSession {
public:
	std::atomic<int> refcount;

	AbstractSession()
		: refcount(0)
		{ }

	virtual ~AbstractSession() { }

	// True when connected at once, false while a non-blocking connect is
	// in progress. Throws when the process cannot be connected.
	virtual bool initiate() = 0;
	virtual int fd() const = 0;
	// "session" for the session protocol; anything else is HTTP.
	virtual StaticString getProtocol() const = 0;
	virtual pid_t getPid() const = 0;
	virtual StaticString getGupid() const = 0;
	virtual unsigned int getStickySessionId() const = 0;
	virtual StaticString getApiKey() const = 0;
	virtual bool isClosed() const = 0;
	virtual void requestOOBW() = 0;
	virtual void close(bool success, bool keepAlive) = 0;
};

inline void
intrusive_ptr_add_ref(AbstractSession *session) {
	session->refcount.fetch_add(1, std::memory_order_relaxed);
}

inline void
intrusive_ptr_release(AbstractSession *session) {
	if (session->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		if (!session->isClosed()) {
			session->close(false, false);
		}
		delete session;
	}
}

typedef boost::intrusive_ptr<AbstractSession> AbstractSessionPtr;
typedef AbstractSessionPtr SessionPtr;
typedef boost::shared_ptr<qel::tracable_exception> ExceptionPtr;

// Called exactly once per checkout, with either a session or an exception,
// after the pool released its lock; on the caller's thread before asyncGet
// returns, or later on one of the pool's threads.
struct GetCallback {
	typedef void (*Function)(const AbstractSessionPtr &session,
		const ExceptionPtr &e, void *userData);

	Function func;
	void *userData;

	void operator()(const AbstractSessionPtr &session, const ExceptionPtr &e) const {
		func(session, e, userData);
	}
};

// The application pool as the controller sees it.
class Pool {
public:
	virtual ~Pool() { }

	// Checks out a session for `options`; `lockNow` true makes the pool
	// take its own lock.
	virtual void asyncGet(const Options &options, const GetCallback &callback,
		bool lockNow = true) = 0;
	// The spawning context that error pages are rendered on.
	virtual SpawningKit::Context *getSpawningKitContext() const = 0;
};

typedef boost::shared_ptr<Pool> PoolPtr;

} // namespace ApplicationPool2

#endif
