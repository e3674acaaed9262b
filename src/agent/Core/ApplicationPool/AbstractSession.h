// ApplicationPool2::AbstractSession: one checked-out slot on one application
// process, as the request controller sees it (through a SessionPtr). See
// Session.h for the one concrete class and the contract of each operation.
// Used by one thread at a time; references may be dropped on any thread.
#ifndef _CORVANE_APPLICATION_POOL_ABSTRACT_SESSION_H_
#define _CORVANE_APPLICATION_POOL_ABSTRACT_SESSION_H_

#include <sys/types.h>
#include <boost/intrusive_ptr.hpp>

#include <Shared/ApiKey.h>
#include <StaticString.h>

namespace ApplicationPool2 {

class AbstractSession {
public:
	virtual ~AbstractSession() { }

	virtual void ref() const = 0;
	virtual void unref() const = 0;

	virtual pid_t getPid() const = 0;
	virtual StaticString getGupid() const = 0;
	virtual StaticString getProtocol() const = 0;
	virtual unsigned int getStickySessionId() const = 0;
	virtual const ApiKey &getApiKey() const = 0;
	virtual int fd() const = 0;
	virtual bool isClosed() const = 0;

	virtual bool initiate() = 0;
	// initiate() with an idle, connected connection only: false, and not
	// initiated, when the process has none idle. For a session handed to
	// its user from another thread, which may start the request there.
	virtual bool initiateWithIdleConnection() { return false; }
	// After initiate(): the connection is a kept-alive one that this same
	// thread used last, open since (see Connection::reused).
	virtual bool reusesConnection() const { return false; }
	// initiate() with a new connection, never an idle one: for a request
	// sent again after a kept-alive connection failed it.
	virtual bool initiateWithNewConnection() { return initiate(); }
	// After initiate(): the connection has carried a request before (it
	// came from the idle stack), so its process may have closed it just as
	// this request was sent.
	virtual bool connectionServedBefore() const { return false; }
	// After initiate(): where the connection's last user left its
	// descriptor registered (Connection::edgeSet), or -1.
	virtual long long connectionEdgeSet() const { return -1; }
	// Before close(true, true): where this user leaves the descriptor
	// registered for the next one, or -1. Without this call the
	// next user finds none.
	virtual void keepEdgeRegistration(long long set) { (void) set; }

	virtual void requestOOBW() { }

	virtual void close(bool success, bool wantKeepAlive = false) = 0;
};

inline void
intrusive_ptr_add_ref(const AbstractSession *session) {
	session->ref();
}

inline void
intrusive_ptr_release(const AbstractSession *session) {
	session->unref();
}

typedef boost::intrusive_ptr<AbstractSession> SessionPtr;

} // namespace ApplicationPool2

#endif
