// ApplicationPool2::Socket: one socket an application process listens on,
// as the pool sees it: address, protocol, concurrency, the sessions open on
// it and a last-in-first-out stack of idle connections that finished
// requests left open for reuse. ApplicationPool2::SocketList: a process's
// sockets in the order the spawn result listed them.
//
// Each idle connection remembers the event-loop thread that checked it in,
// and a thread reuses its own before any other: a descriptor handed to
// another thread moves from one epoll set to another (and wakes the first
// loop once more, for an event it no longer wants). Another thread's
// connection is still taken rather than a new one made, as the cap on idle
// connections (the concurrency, for all threads together) leaves too few
// for every thread to keep its own.
//
// Threads: `sessions` is changed by the process under the pool lock, and
// busyness() and isTotallyBusy() read it there. The idle stack and the two
// connection counts are guarded by `connectionPoolLock` (a leaf lock),
// taken by whichever thread checks connections out or in, usually an event
// loop of the request controller without the pool lock.
//
// The three texts are views into the owning process's string storage and
// live as long as the process.
#ifndef _CORVANE_APPLICATION_POOL_SOCKET_H_
#define _CORVANE_APPLICATION_POOL_SOCKET_H_

#include <vector>
#include <boost/container/small_vector.hpp>
#include <boost/thread/mutex.hpp>

#include <Core/ApplicationPool/Busyness.h>
#include <Core/ApplicationPool/Connection.h>
#include <FileDescriptor.h>
#include <StaticString.h>

namespace ApplicationPool2 {

class Socket {
public:
	struct IdleConnection {
		Connection connection;
		// The thread that checked it in (Options::callerThread).
		unsigned int thread;
	};

	// The idle connections a socket of unlimited concurrency keeps (one of
	// finite concurrency keeps as many as its concurrency). Such a process,
	// an event loop, is given many requests at once: enough for the requests
	// one process has in flight under a heavy load (some hundred client
	// connections over a few processes) come back for the next requests
	// instead of being connected anew; the bound keeps what a burst leaves
	// open small against the descriptor limit that the core shares among
	// all its processes.
	static const int MAX_IDLE_CONNECTIONS_WHEN_UNLIMITED = 64;

	// Guards `idleConnections`, `totalConnections` and `totalIdleConnections`.
	mutable boost::mutex connectionPoolLock;
	// Used as a stack, oldest first; each thread takes the last of its own
	// before the last of all.
	std::vector<IdleConnection> idleConnections;

	// "unix:" + path or "tcp://" + host and port.
	StaticString address;
	// "session", "http", "preloader", ...
	StaticString protocol;
	StaticString description;
	// The owning process, for log lines.
	int pid;
	// Sessions served at once; 0 unlimited, -1 unknown.
	int concurrency;
	bool acceptHttpRequests;
	// The socket node the handshake checked, for a Unix socket of a spawned
	// process: connects go to that inode and never follow whatever the
	// application later puts at `address` (IOTools/SocketNode.h). Empty:
	// connects go to `address`.
	FileDescriptor node;

	// Connections made and not yet closed, idle ones included.
	int totalConnections;
	// The size of `idleConnections`.
	int totalIdleConnections;
	// Sessions open on this socket now. Under the pool lock.
	int sessions;

	Socket(int pid, const StaticString &address, const StaticString &protocol,
		const StaticString &description, int concurrency, bool acceptHttpRequests);
	// Copies every field, the idle stack and counts included, with a new
	// mutex. Only while a process's socket list is built.
	Socket(const Socket &other);
	Socket &operator=(const Socket &) = delete;

	// A new non-blocking connection to `node`, or else to `address`: `fail`
	// set, no keep-alive,
	// `connectedImmediately` as the connect reported. Does not block; the
	// user waits for writability. Throws ArgumentException "Unknown address
	// type for '" address "'" for another address form, SystemException
	// when the socket cannot be made or the connect fails at once.
	Connection connect() const;

	// The idle connection that `thread` checked in last; without one, the
	// one any thread checked in last; else a new one (counted in
	// `totalConnections`). A reused connection is not tested for life. A
	// failed connect changes no count and throws as connect().
	Connection checkoutConnection(unsigned int thread = 0);
	// A new connection whatever is idle (counted in `totalConnections`);
	// throws as connect().
	Connection checkoutNewConnection();
	// As checkoutConnection, but only an idle connection: false (and
	// `connection` untouched) when none is idle. Never connects, never
	// throws.
	bool checkoutIdleConnection(unsigned int thread, Connection &connection);

	// Puts `connection` on the idle stack as `thread`'s, or closes it when
	// it failed, its user wants no keep-alive, or the stack is full
	// (maxIdleConnections()). Throws
	// the SystemException of a failed close; the counts are right either
	// way.
	void checkinConnection(Connection &connection, unsigned int thread = 0);

	// Closes every idle connection (a failed close is logged and the loop
	// goes on) and zeroes both counts. The process calls it when it is
	// cleaned up.
	// REQUIRES: no session open ("sessions == 0"), every connection idle
	// ("totalConnections == totalIdleConnections").
	void closeAllConnections();

	// How many idle connections the stack holds at most: the concurrency,
	// MAX_IDLE_CONNECTIONS_WHEN_UNLIMITED for unlimited (0), none for
	// unknown (-1).
	int maxIdleConnections() const {
		return concurrency == 0 ? MAX_IDLE_CONNECTIONS_WHEN_UNLIMITED : concurrency;
	}

	// See Busyness.h. Under the pool lock.
	int busyness() const {
		return calculateBusyness(sessions, concurrency);
	}

	// A positive concurrency that `sessions` has reached. Under the pool lock.
	bool isTotallyBusy() const {
		return calculateTotallyBusy(sessions, concurrency);
	}

private:
	// The idle connection that the checkouts give to `thread`, off the
	// stack. REQUIRES: connectionPoolLock held, idleConnections not empty.
	Connection takeIdleConnection(unsigned int thread);
	// connect(), counted. REQUIRES: connectionPoolLock held.
	Connection connectCounted();
};

class SocketList: public boost::container::small_vector<Socket, 1> {
public:
	// Appends a new socket.
	void add(int pid, const StaticString &address, const StaticString &protocol,
		const StaticString &description, int concurrency, bool acceptHttpRequests);

	// The first socket whose protocol equals `protocol` exactly, or null.
	const Socket *findFirstSocketWithProtocol(const StaticString &protocol) const;
};

} // namespace ApplicationPool2

#endif
