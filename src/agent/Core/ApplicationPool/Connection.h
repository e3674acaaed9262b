// ApplicationPool2::Connection: one connection to a process socket as a
// session holds it: the descriptor, five flags and where its descriptor was
// left registered. A small value; whoever holds it (a session, or the
// socket's idle stack under its lock) owns the descriptor. Used by one
// thread at a time.
#ifndef _CORVANE_APPLICATION_POOL_CONNECTION_H_
#define _CORVANE_APPLICATION_POOL_CONNECTION_H_

namespace ApplicationPool2 {

struct Connection {
	// The connected socket; -1 when there is none.
	int fd;
	// The session's user would like to keep the connection for another
	// request.
	bool wantKeepAlive;
	// Must not be reused: set while a session uses it, cleared only when the
	// session closes successfully.
	bool fail;
	// The non-blocking connect completed at once when the connection was
	// made; kept for the connection's whole life, also when it is reused.
	bool connectedImmediately;
	// Taken from the idle stack by the thread that checked it in: the same
	// open file that this thread's event loop watched last under its
	// number. Not set for a connection another thread checked in: this
	// loop may have watched another file under the same number meanwhile,
	// so its registration must be made anew.
	bool reused;
	// Taken from the idle stack: it has carried a request before, so its
	// process may have closed it since, even while the new request was on
	// its way.
	bool servedBefore;
	// Where its last user left the descriptor registered, in an event
	// loop's epoll set, when it gave the connection back: the token of
	// ServerKit::EdgeReadPoller::park, for the next user to take the
	// registration over or out; -1 for none. Meaningful only while the
	// connection is idle: the session that takes it clears it (takeEdgeSet).
	long long edgeSet;

	Connection()
		: fd(-1),
		  wantKeepAlive(false),
		  fail(false),
		  connectedImmediately(false),
		  reused(false),
		  servedBefore(false),
		  edgeSet(-1)
		{ }

	long long takeEdgeSet() {
		long long set = edgeSet;
		edgeSet = -1;
		return set;
	}

	// When there is a descriptor: forgets it (fd -1, no keep-alive) and then
	// closes it. Throws the SystemException of a failed close; the
	// descriptor is forgotten either way.
	void close();
};

} // namespace ApplicationPool2

#endif
