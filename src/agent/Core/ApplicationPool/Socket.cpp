/*
 * Keeps a pool of connections to one listening socket of an application process. A checkout first
 * looks for a usable idle connection, preferring one that the same thread checked in, and
 * otherwise connects anew. A check-in either stores the connection for reuse or closes it.
 * connectionPoolLock guards the idle list and both counters; totalConnections covers idle and
 * checked-out connections alike, so it changes only when one is opened or given up.
 * closeAllConnections() ends the pool's use and needs every connection to be back.
 */
#include <Core/ApplicationPool/Socket.h>

#include <cassert>
#include <exception>
#include <boost/thread/lock_guard.hpp>

#include <Exceptions.h>
#include <IOTools/SocketNode.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

Socket::Socket(int _pid, const StaticString &_address, const StaticString &_protocol,
	const StaticString &_description, int _concurrency, bool _acceptHttpRequests)
	: address(_address),
	  protocol(_protocol),
	  description(_description),
	  pid(_pid),
	  concurrency(_concurrency),
	  acceptHttpRequests(_acceptHttpRequests),
	  totalConnections(0),
	  totalIdleConnections(0),
	  sessions(0)
	{ }

// Written by hand because the mutex cannot be copied; the copy starts with a lock of its own. Idle
// connections are copied as descriptor numbers, so both objects then refer to the same open
// descriptors.
Socket::Socket(const Socket &other)
	: idleConnections(other.idleConnections),
	  address(other.address),
	  protocol(other.protocol),
	  description(other.description),
	  pid(other.pid),
	  concurrency(other.concurrency),
	  acceptHttpRequests(other.acceptHttpRequests),
	  node(other.node),
	  totalConnections(other.totalConnections),
	  totalIdleConnections(other.totalIdleConnections),
	  sessions(other.sessions)
	{ }

Connection
Socket::connect() const {
	P_DEBUG3("Connecting to " << address);
	NonBlockingConnection made;
	// With a node recorded, the connection goes through a path built from that node instead of the
	// address.
	if (node != -1) {
		char path[SOCKET_NODE_PATH_SIZE];
		unsigned int size = socketNodePath(node, path);
		made = createNonBlockingUnixSocketConnection(StaticString(path, size),
			__FILE__, __LINE__);
	} else {
		made = createNonBlockingSocketConnection(address, __FILE__, __LINE__);
	}
	P_LOG_FILE_DESCRIPTOR_PURPOSE(made.first, "App " << pid << " connection");
	Connection connection;
	connection.fd = made.first;
	connection.connectedImmediately = made.second;
	connection.fail = true;
	return connection;
}

// Whether an idle connection can take a request: its process has neither
// closed its end (it exited, or ended the connection) nor sent anything
// since its last answer. Otherwise the request would only meet end of file.
static bool
idleConnectionIsUsable(int fd) {
	char byte;
	// MSG_PEEK leaves any byte in place and MSG_DONTWAIT keeps the call from blocking. A result of
	// 0 means end of file and 1 means unexpected data; only "nothing to read yet" counts as
	// usable.
	ssize_t ret = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
	return ret == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Connection
Socket::takeIdleConnection(unsigned int thread) {
	// The caller holds connectionPoolLock. Each pass removes one entry, so the loop ends with a
	// usable connection or an empty list.
	while (!idleConnections.empty()) {
		size_t chosen = idleConnections.size() - 1;
		// Searches from the newest entry back. With entries from threads 1, 2, 1, 3, a call for
		// thread 1 picks index 2, while thread 5 finds no match and keeps the default, index 3.
		for (size_t i = idleConnections.size(); i > 0; i--) {
			if (idleConnections[i - 1].thread == thread) {
				chosen = i - 1;
				break;
			}
		}
		Connection connection = idleConnections[chosen].connection;
		bool sameThread = idleConnections[chosen].thread == thread;
		idleConnections.erase(idleConnections.begin() + chosen);
		totalIdleConnections--;
		if (!idleConnectionIsUsable(connection.fd)) {
			P_DEBUG("Socket " << address << ": closing an idle connection that its "
				"process has closed or written to");
			// Only an unusable connection leaves the total; a usable one merely moves from idle to
			// checked out.
			totalConnections--;
			try {
				connection.close();
			} catch (const SystemException &) {
				// Forgotten all the same; nothing more to do with it.
			}
			continue;
		}
		P_DEBUG3("Socket " << address << ": checking out connection from connection pool ("
			<< (idleConnections.size() + 1) << " -> " << idleConnections.size()
			<< " items). Current total number of connections: " << totalConnections);
		// Thread 0 never counts as the same thread, even when the entry was checked in with 0.
		connection.reused = thread != 0 && sameThread;
		connection.servedBefore = true;
		return connection;
	}
	return Connection();
}

bool
Socket::checkoutIdleConnection(unsigned int thread, Connection &connection) {
	boost::lock_guard<boost::mutex> l(connectionPoolLock);
	connection = takeIdleConnection(thread);
	return connection.fd != -1;
}

Connection
Socket::checkoutConnection(unsigned int thread) {
	boost::lock_guard<boost::mutex> l(connectionPoolLock);
	Connection idle = takeIdleConnection(thread);
	if (idle.fd != -1) {
		return idle;
	}
	// Connects with the lock still held, which the non-blocking connect keeps short.
	return connectCounted();
}

Connection
Socket::checkoutNewConnection() {
	boost::lock_guard<boost::mutex> l(connectionPoolLock);
	return connectCounted();
}

Connection
Socket::connectCounted() {
	// Connecting comes before counting, so an exception from connect() leaves the total as it was.
	Connection connection = connect();
	totalConnections++;
	P_DEBUG3("Socket " << address << ": there are now " << totalConnections
		<< " total connections");
	return connection;
}

void
Socket::checkinConnection(Connection &connection, unsigned int thread) {
	boost::unique_lock<boost::mutex> l(connectionPoolLock);
	// Kept only if the request succeeded, keep-alive is wanted and there is room. With a limit of
	// 2 and 2 already idle, the connection is closed and a total of 5 drops to 4.
	if (connection.fail || !connection.wantKeepAlive
	 || totalIdleConnections >= maxIdleConnections())
	{
		totalConnections--;
		assert(totalConnections >= 0);
		P_DEBUG3("Socket " << address << ": connection not checked back into "
			"connection pool. There are now " << totalConnections
			<< " connections in total");
		// The counters are already right here, so other threads need not wait for the close, and
		// an exception from it leaves them correct. Session::checkinConnection() logs that
		// exception.
		l.unlock();
		connection.close();
	} else {
		P_DEBUG3("Socket " << address << ": checking in connection into connection pool ("
			<< totalIdleConnections << " -> " << (totalIdleConnections + 1)
			<< " items). Current total number of connections: " << totalConnections);
		totalIdleConnections++;
		IdleConnection idle = { connection, thread };
		idleConnections.push_back(idle);
	}
}

void
Socket::closeAllConnections() {
	boost::lock_guard<boost::mutex> l(connectionPoolLock);
	assert(sessions == 0);
	// Equal counts mean that no connection is still checked out; one that came back later would
	// take the total below zero.
	assert(totalConnections == totalIdleConnections);
	for (IdleConnection &idle: idleConnections) {
		// Caught for each connection, so that one failing close does not keep the rest open.
		try {
			idle.connection.close();
		} catch (const SystemException &e) {
			P_ERROR("Cannot close a connection with socket " << address << ": "
				<< e.what());
		}
	}
	idleConnections.clear();
	totalConnections = 0;
	totalIdleConnections = 0;
}

void
SocketList::add(int pid, const StaticString &address, const StaticString &protocol,
	const StaticString &description, int concurrency, bool acceptHttpRequests)
{
	emplace_back(pid, address, protocol, description, concurrency, acceptHttpRequests);
}

const Socket *
SocketList::findFirstSocketWithProtocol(const StaticString &protocol) const {
	// Returns the earliest added match, by exact comparison, or null when no socket speaks the
	// protocol.
	for (const Socket &socket: *this) {
		if (socket.protocol == protocol) {
			return &socket;
		}
	}
	return nullptr;
}

} // namespace ApplicationPool2
