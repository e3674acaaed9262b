// ApplicationPool2::Session: the concrete session. The process makes it
// (from the context's session object pool) when the group checks a session
// out; the request controller initiates it, sends one request over its
// connection and closes it.
//
// Contract towards the request controller:
// - A fresh session is not initiated, not closed, and holds one reference,
//   which the SessionPtr that the process returns adopts.
// - getPid, getGupid, getStickySessionId, getApiKey, getProtocol and fd are
//   valid from checkout to close ("!closed" otherwise).
// - initiate() once, on the controller's thread, or instead
//   initiateWithIdleConnection() on the thread that hands the session to
//   the controller; the session owns the descriptor. On failure initiate()
//   throws the connect error after telling the group (onInitiateFailure).
// - close(success, wantKeepAlive) once; the connection is kept only when
//   both are true and the socket has room. Dropping the last reference
//   without close behaves as close(false, false). Neither ever throws: a
//   failing descriptor close is logged, and onClose always runs.
// - close, a failed initiate and the destructor call into the group, which
//   takes the pool lock: never call them holding the pool lock.
//
// One thread at a time; the reference count is atomic.
#ifndef _CORVANE_APPLICATION_POOL_SESSION_H_
#define _CORVANE_APPLICATION_POOL_SESSION_H_

#include <atomic>
#include <boost/cstdint.hpp>

#include <Core/ApplicationPool/AbstractSession.h>
#include <Core/ApplicationPool/BasicProcessInfo.h>
#include <Core/ApplicationPool/Connection.h>

namespace ApplicationPool2 {

class Context;
class Group;
class Process;
class Socket;

class Session: public AbstractSession {
public:
	typedef void (*Callback)(Session *session);

private:
	Context *context;
	const BasicProcessInfo *processInfo;
	Socket *socket;
	Connection connection;
	mutable std::atomic<boost::uint32_t> refcount;
	bool closed;
	// The connection's edge set as it was checked out (see connectionEdgeSet).
	long long parkedIn;

	void destroySelf() const;
	// Checks the connection in; a failing close is logged, never thrown.
	void checkinConnection(bool success, bool wantKeepAlive);
	bool initiateWith(bool newConnection);

public:
	// Set by the group right after the session is made; may be null.
	Callback onInitiateFailure;
	Callback onClose;
	// The event-loop thread that uses and closes the session (the
	// checkout's Options::callerThread); set by the group with the hooks.
	// Its connection comes from and goes back to that thread's idle
	// connections, and its close serves that thread's waiters first.
	unsigned int thread;

	// `socket` is null for a session of a "noop" checkout.
	Session(Context *context, const BasicProcessInfo *processInfo, Socket *socket);
	virtual ~Session();

	virtual void ref() const override;
	// Drops a reference; the last one destroys the session and gives its
	// memory back to the context's session object pool.
	virtual void unref() const override;

	virtual pid_t getPid() const override;
	virtual StaticString getGupid() const override;
	// REQUIRES: a socket.
	virtual StaticString getProtocol() const override;
	virtual unsigned int getStickySessionId() const override;
	virtual const ApiKey &getApiKey() const override;
	virtual int fd() const override;
	virtual bool isClosed() const override;

	// Checks a connection out of the socket. True when it is connected now,
	// false when the non-blocking connect is still in progress (wait for
	// writability). Throws the connect error after onInitiateFailure ran;
	// the session then stays not initiated.
	virtual bool initiate() override;
	// Initiates with an idle connection of the socket, connected by
	// definition; false, and the session not initiated, when none is idle.
	// May run on any thread, since it neither connects nor fails.
	virtual bool initiateWithIdleConnection() override;
	// As initiate(), with a new connection whatever is idle.
	virtual bool initiateWithNewConnection() override;
	virtual bool reusesConnection() const override;
	virtual bool connectionServedBefore() const override;
	virtual long long connectionEdgeSet() const override {
		return parkedIn;
	}
	virtual void keepEdgeRegistration(long long set) override {
		connection.edgeSet = set;
	}

	// The response asked for out-of-band work: the group marks the process.
	// Takes the pool lock: never call it holding the pool lock.
	// REQUIRES: not closed.
	virtual void requestOOBW() override;

	virtual void close(bool success, bool wantKeepAlive = false) override;

	// For the pool's own use.
	Process *getProcess() const;
	Group *getGroup() const;
	Socket *getSocket() const {
		return socket;
	}
	Context *getContext() const {
		return context;
	}
	boost::uint32_t getRefcount() const {
		return refcount.load(std::memory_order_relaxed);
	}
};

} // namespace ApplicationPool2

#endif
