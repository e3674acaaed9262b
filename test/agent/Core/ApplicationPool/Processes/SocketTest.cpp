// Process sockets on a real Unix listener: busyness, keeping or closing
// connections, last-in-first-out reuse (a thread's own first), failed connects, and the
// check of closeAllConnections.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <Core/ApplicationPool/Socket.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/SocketNode.h>
#include <IOTools/Sockets.h>
#include <PoolTestSupport.h>
#include <StrIntTools/StrIntUtils.h>

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

bool
isOpen(int fd) {
	return fcntl(fd, F_GETFD) != -1;
}

bool
isCloseOnExec(int fd) {
	int flags = fcntl(fd, F_GETFD);
	return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

class SocketTest: public ::testing::Test {
protected:
	TempDir dir;
	UnixListener listener;
	std::string address;

	SocketTest()
		: listener(dir.file("app.sock")),
		  address(listener.address())
		{ }

	Socket makeSocket(int concurrency) {
		return Socket(123, address, "session", "", concurrency, true);
	}
};

struct BusynessCase {
	int concurrency;
	int sessions;
	int busyness;
	bool totallyBusy;
};

TEST_F(SocketTest, BusynessAndTotalBusyness) {
	const BusynessCase cases[] = {
		{ 4, 0, 0, false },
		{ 4, 1, 536870911, false },
		{ 4, 2, 1073741823, false },
		{ 4, 4, 2147483647, true },
		{ 4, 5, 2147483647, true },
		{ 1, 3, 2147483647, true },
		{ 0, 3, 3, false },
		{ -1, 5, 5, false },
	};
	for (const BusynessCase &c: cases) {
		Socket socket = makeSocket(c.concurrency);
		socket.sessions = c.sessions;
		EXPECT_EQ(c.busyness, socket.busyness())
			<< "concurrency " << c.concurrency << ", sessions " << c.sessions;
		EXPECT_EQ(c.totallyBusy, socket.isTotallyBusy())
			<< "concurrency " << c.concurrency << ", sessions " << c.sessions;
	}
}

struct CheckinCase {
	const char *name;
	int concurrency;
	bool fail;
	bool wantKeepAlive;
	bool kept;
};

TEST_F(SocketTest, CheckinKeepsOrClosesTheConnection) {
	const CheckinCase cases[] = {
		{ "concurrency 1, keep-alive, no failure", 1, false, true, true },
		{ "concurrency 1, failed", 1, true, true, false },
		{ "concurrency 1, no keep-alive", 1, false, false, false },
		{ "unlimited concurrency, keep-alive", 0, false, true, true },
		{ "unlimited concurrency, no keep-alive", 0, false, false, false },
		{ "unknown concurrency keeps nothing", -1, false, true, false },
	};
	for (const CheckinCase &c: cases) {
		SCOPED_TRACE(c.name);
		Socket socket = makeSocket(c.concurrency);
		Connection connection = socket.checkoutConnection();
		int fd = connection.fd;
		EXPECT_TRUE(connection.fail);
		EXPECT_FALSE(connection.wantKeepAlive);
		EXPECT_EQ(1, socket.totalConnections);

		connection.fail = c.fail;
		connection.wantKeepAlive = c.wantKeepAlive;
		socket.checkinConnection(connection);
		EXPECT_EQ(c.kept ? 1 : 0, socket.totalConnections);
		EXPECT_EQ(c.kept ? 1 : 0, socket.totalIdleConnections);
		EXPECT_EQ(c.kept, isOpen(fd));
		socket.closeAllConnections();
		EXPECT_FALSE(isOpen(fd));
	}
}

TEST_F(SocketTest, ASecondIdleConnectionBeyondTheConcurrencyIsClosed) {
	Socket socket = makeSocket(1);
	Connection first = socket.checkoutConnection();
	Connection second = socket.checkoutConnection();
	int secondFd = second.fd;
	EXPECT_EQ(2, socket.totalConnections);
	first.fail = second.fail = false;
	first.wantKeepAlive = second.wantKeepAlive = true;
	socket.checkinConnection(first);
	socket.checkinConnection(second);
	EXPECT_EQ(1, socket.totalConnections);
	EXPECT_EQ(1, socket.totalIdleConnections);
	EXPECT_FALSE(isOpen(secondFd));
	socket.closeAllConnections();
}

TEST_F(SocketTest, UnlimitedConcurrencyKeepsAFixedNumberOfIdleConnections) {
	Socket socket = makeSocket(0);
	const int cap = Socket::MAX_IDLE_CONNECTIONS_WHEN_UNLIMITED;
	std::vector<Connection> connections;
	for (int i = 0; i <= cap; i++) {
		connections.push_back(socket.checkoutConnection());
		connections.back().fail = false;
		connections.back().wantKeepAlive = true;
	}
	for (Connection &connection: connections) {
		socket.checkinConnection(connection);
	}
	EXPECT_EQ(cap, socket.totalConnections);
	EXPECT_EQ(cap, socket.totalIdleConnections);
	EXPECT_TRUE(isOpen(connections[cap - 1].fd));
	EXPECT_FALSE(isOpen(connections[cap].fd));
	socket.closeAllConnections();
}

TEST_F(SocketTest, ReusesTheConnectionCheckedInLast) {
	Socket socket = makeSocket(2);
	Connection a = socket.checkoutConnection();
	Connection b = socket.checkoutConnection();
	int bFd = b.fd;
	bool bImmediately = b.connectedImmediately;
	a.fail = b.fail = false;
	a.wantKeepAlive = b.wantKeepAlive = true;
	socket.checkinConnection(a);
	socket.checkinConnection(b);

	Connection reused = socket.checkoutConnection();
	EXPECT_EQ(bFd, reused.fd);
	EXPECT_EQ(bImmediately, reused.connectedImmediately);
	EXPECT_EQ(2, socket.totalConnections);
	EXPECT_EQ(1, socket.totalIdleConnections);
	socket.checkinConnection(reused);
	socket.closeAllConnections();
}

// A thread takes the idle connection it checked in itself before a newer
// one of another thread (which would move between epoll sets), and another
// thread's only when it has none: never a new connect while one is idle.
// The cap counts every thread's idle connections.
TEST_F(SocketTest, AThreadReusesItsOwnIdleConnectionFirst) {
	Socket socket = makeSocket(2);
	auto checkIn = [&socket](Connection &connection, unsigned int thread) {
		connection.fail = false;
		connection.wantKeepAlive = true;
		socket.checkinConnection(connection, thread);
	};
	Connection a = socket.checkoutConnection(1);
	Connection b = socket.checkoutConnection(2);
	int aFd = a.fd, bFd = b.fd;
	checkIn(a, 1);
	checkIn(b, 2);

	EXPECT_FALSE(a.reused);
	Connection own = socket.checkoutConnection(1);
	EXPECT_EQ(aFd, own.fd);
	EXPECT_TRUE(own.reused);
	checkIn(own, 1);
	own = socket.checkoutConnection(2);
	EXPECT_EQ(bFd, own.fd);
	checkIn(own, 2);

	// Thread 3 has none: the last one checked in, no new connection. It
	// is thread 3's from then on. Its loop may have watched another file
	// under that number, so it is not marked as its own reuse.
	Connection borrowed = socket.checkoutConnection(3);
	EXPECT_EQ(bFd, borrowed.fd);
	EXPECT_FALSE(borrowed.reused);
	EXPECT_EQ(2, socket.totalConnections);
	checkIn(borrowed, 3);

	// Thread 1's own is the one it gets, although older.
	own = socket.checkoutConnection(1);
	EXPECT_EQ(aFd, own.fd);
	checkIn(own, 1);
	own = socket.checkoutConnection(3);
	EXPECT_EQ(bFd, own.fd);
	EXPECT_TRUE(own.reused);
	checkIn(own, 3);
	EXPECT_EQ(2, socket.totalConnections);
	EXPECT_EQ(2, socket.totalIdleConnections);
	socket.closeAllConnections();
	EXPECT_FALSE(isOpen(aFd));
	EXPECT_FALSE(isOpen(bFd));
	EXPECT_EQ(0, socket.totalConnections);
}

TEST_F(SocketTest, AFailedConnectChangesNoCount) {
	// Sockets keep views: the texts must outlive them.
	std::string nobodyListens = "unix:" + dir.file("nobody-listens");
	Socket socket(1, nobodyListens, "session", "", 1, true);
	EXPECT_THROW(socket.checkoutConnection(), SystemException);
	EXPECT_EQ(0, socket.totalConnections);
	EXPECT_EQ(0, socket.totalIdleConnections);

	Socket badAddress(1, "pipe:/x", "session", "", 1, true);
	try {
		badAddress.checkoutConnection();
		FAIL() << "no exception";
	} catch (const ArgumentException &e) {
		EXPECT_STREQ("Unknown address type for 'pipe:/x'", e.what());
	}
	EXPECT_EQ(0, badAddress.totalConnections);
}

// The application may replace its socket file by a link to a socket that
// root can reach: connects go to the checked node all the same.
TEST_F(SocketTest, ConnectsGoToTheCheckedNodeNotToTheCurrentPath) {
	struct stat st;
	FileDescriptor node = openSocketNode(listener.path(), st);
	ASSERT_NE(-1, (int) node);
	UnixListener other(dir.file("other.sock"));
	ASSERT_EQ(0, unlink(listener.path().c_str()));
	ASSERT_EQ(0, symlink(other.path().c_str(), listener.path().c_str()));

	Socket socket = makeSocket(1);
	socket.node = node;
	Connection connection = socket.checkoutConnection();
	int accepted = listener.acceptOne(5000);
	EXPECT_NE(-1, accepted);
	FdGuard acceptedGuard(accepted, nullptr, 0);
	EXPECT_EQ(-1, other.acceptOne(0));
	connection.fail = true;
	socket.checkinConnection(connection);

	listener.refuse();
	EXPECT_THROW(socket.checkoutConnection(), SystemException);
	EXPECT_EQ(-1, other.acceptOne(0));
}

// Other spawns fork concurrently: an application must not inherit the
// pool's connections to other applications.
TEST_F(SocketTest, ConnectionsAreCloseOnExec) {
	Socket socket = makeSocket(1);
	Connection connection = socket.checkoutConnection();
	EXPECT_TRUE(isCloseOnExec(connection.fd));
	socket.checkinConnection(connection);

	int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_NE(-1, listenFd);
	FdGuard listenGuard(listenFd, nullptr, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(listenFd, (struct sockaddr *) &addr, sizeof(addr)));
	ASSERT_EQ(0, listen(listenFd, 4));
	socklen_t len = sizeof(addr);
	ASSERT_EQ(0, getsockname(listenFd, (struct sockaddr *) &addr, &len));
	std::string tcpAddress = "tcp://127.0.0.1:" + toString(ntohs(addr.sin_port));

	NonBlockingConnection tcp = createNonBlockingSocketConnection(tcpAddress,
		nullptr, 0);
	FdGuard tcpGuard(tcp.first, nullptr, 0);
	EXPECT_TRUE(isCloseOnExec(tcp.first));
	int blocking = connectToTcpServer("127.0.0.1", ntohs(addr.sin_port), nullptr, 0);
	FdGuard blockingGuard(blocking, nullptr, 0);
	EXPECT_TRUE(isCloseOnExec(blocking));
	int unixFd = connectToUnixServer(listener.path(), nullptr, 0);
	FdGuard unixGuard(unixFd, nullptr, 0);
	EXPECT_TRUE(isCloseOnExec(unixFd));
}

TEST_F(SocketTest, FindsTheFirstSocketWithAProtocol) {
	SocketList list;
	list.add(1, address, "http", "", 1, true);
	list.add(1, address, "session", "", 1, true);
	list.add(1, address, "session", "third", 1, true);
	EXPECT_EQ(&list[1], list.findFirstSocketWithProtocol("session"));
	EXPECT_EQ(nullptr, list.findFirstSocketWithProtocol("sessio"));
}

TEST_F(SocketTest, ClosingAllConnectionsWithASessionOpenAborts) {
	Socket socket = makeSocket(1);
	socket.sessions = 1;
	EXPECT_DEATH(socket.closeAllConnections(), "sessions == 0");
}

// The hand-over's checkout: an idle connection (the thread's own first) or
// nothing, never a connect; and the opposite, a request's second try's: a
// new connection whatever is idle.
TEST_F(SocketTest, AnIdleOnlyCheckoutNeverConnects) {
	Socket socket = makeSocket(2);
	Connection none;
	EXPECT_FALSE(socket.checkoutIdleConnection(1, none));
	EXPECT_EQ(-1, none.fd);
	EXPECT_EQ(0, socket.totalConnections);

	Connection a = socket.checkoutConnection(1);
	Connection b = socket.checkoutConnection(2);
	int aFd = a.fd;
	for (Connection *c: { &a, &b }) {
		c->fail = false;
		c->wantKeepAlive = true;
	}
	socket.checkinConnection(a, 1);
	socket.checkinConnection(b, 2);

	Connection idle;
	ASSERT_TRUE(socket.checkoutIdleConnection(1, idle));
	EXPECT_EQ(aFd, idle.fd);
	EXPECT_TRUE(idle.reused);
	EXPECT_TRUE(idle.servedBefore);
	EXPECT_FALSE(a.servedBefore);
	EXPECT_EQ(2, socket.totalConnections);
	EXPECT_EQ(1, socket.totalIdleConnections);
	idle.fail = false;
	idle.wantKeepAlive = true;
	socket.checkinConnection(idle, 1);

	// A checkout of a new connection passes the idle ones by.
	Connection fresh = socket.checkoutNewConnection();
	EXPECT_NE(-1, fresh.fd);
	EXPECT_FALSE(fresh.servedBefore);
	EXPECT_EQ(3, socket.totalConnections);
	EXPECT_EQ(2, socket.totalIdleConnections);
	// Two are idle already: it is closed.
	fresh.fail = false;
	fresh.wantKeepAlive = true;
	socket.checkinConnection(fresh, 1);
	EXPECT_EQ(2, socket.totalConnections);
	socket.closeAllConnections();
	EXPECT_EQ(0, socket.totalConnections);
}

// An idle connection whose process has closed its end, or has written to it
// since its last answer, would give the next request only end of file: it
// is closed instead of handed out, and the next one (or a new one) is used.
TEST_F(SocketTest, AnIdleConnectionItsProcessClosedOrWroteToIsNotHandedOut) {
	Socket socket = makeSocket(3);
	Connection made[3];
	int served[3];
	for (int i = 0; i < 3; i++) {
		made[i] = socket.checkoutConnection(1);
		served[i] = listener.acceptOne();
		made[i].fail = false;
		made[i].wantKeepAlive = true;
	}
	int usableFd = made[0].fd;
	for (Connection &c: made) {
		socket.checkinConnection(c, 1);
	}
	// The last checked in comes out first: both of those are unusable.
	close(served[2]);
	ASSERT_EQ(1, write(served[1], "x", 1));

	Connection idle;
	ASSERT_TRUE(socket.checkoutIdleConnection(1, idle));
	EXPECT_EQ(usableFd, idle.fd);
	EXPECT_EQ(1, socket.totalConnections);
	EXPECT_EQ(0, socket.totalIdleConnections);

	// None usable: a checkout connects anew.
	idle.fail = false;
	idle.wantKeepAlive = true;
	socket.checkinConnection(idle, 1);
	close(served[0]);
	Connection none;
	EXPECT_FALSE(socket.checkoutIdleConnection(1, none));
	EXPECT_EQ(0, socket.totalConnections);
	Connection fresh = socket.checkoutConnection(1);
	EXPECT_NE(-1, fresh.fd);
	EXPECT_FALSE(fresh.reused);
	EXPECT_EQ(1, socket.totalConnections);
	int accepted = listener.acceptOne();
	socket.checkinConnection(fresh, 1);
	close(accepted);
	close(served[1]);
	EXPECT_EQ(0, socket.totalConnections);
}

} // namespace
