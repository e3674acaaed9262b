/*
 * Checks socket addresses first as text and then with real servers on loopback and in temporary
 * directories. TCP servers are opened on port 0, so the kernel picks a free port, and a helper
 * reads it back for the client. Clients connect before anyone accepts, which works on a single
 * thread because the kernel queues connections for a listening socket. Returned descriptors are
 * mostly put into an owning object at once, so they are closed even when an assertion ends the
 * test early.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/IOUtils.h>
#include <TestSupport.h>

namespace {

// Tells which port the kernel chose for a server opened on port 0. The family decides which
// structure the address is read as, and the port is converted from network byte order.
unsigned short
localPort(int fd) {
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	getsockname(fd, (struct sockaddr *) &addr, &len);
	if (addr.ss_family == AF_INET6) {
		return ntohs(((struct sockaddr_in6 *) &addr)->sin6_port);
	}
	return ntohs(((struct sockaddr_in *) &addr)->sin_port);
}

// A loopback port that nobody listens on (for as long as nobody else
// happens to take it).
unsigned short
closedPort() {
	// The object closes the server when the function returns, after the port number has been read.
	// From then on a connection to that port is refused.
	FileDescriptor fd(createTcpServer("127.0.0.1", 0), __FILE__, __LINE__);
	return localPort(fd);
}

// Returns the message of the exception, or an empty string if the address was accepted, so a
// wrongly accepted address fails the comparison.
std::string
argumentError(const std::string &address) {
	std::string host;
	unsigned short port;
	try {
		parseTcpSocketAddress(address, host, port);
	} catch (const ArgumentException &e) {
		return e.what();
	}
	return "";
}

} // namespace


TEST(SocketAddressTest, Types) {
	struct Case {
		const char *address;
		SocketAddressType type;
	};
	// A prefix with nothing behind it, such as "unix:", does not count as an address of that type.
	const Case cases[] = {
		{ "unix:", UnknownSocketAddress },
		{ "tcp://", UnknownSocketAddress },
		{ "udp://h:80", UnknownSocketAddress },
		{ "", UnknownSocketAddress },
		{ "unix:/tmp/s", UnixSocketAddress },
		{ "tcp://h:80", TcpSocketAddress },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.type, getSocketAddressType(c.address)) << c.address;
	}
	EXPECT_EQ("/tmp/s", parseUnixSocketAddress("unix:/tmp/s"));
	EXPECT_THROW(parseUnixSocketAddress("tcp://h:80"), ArgumentException);
}

TEST(SocketAddressTest, ValidTcpAddresses) {
	struct Case {
		const char *address;
		const char *host;
		unsigned short port;
	};
	// The brackets around an IPv6 host are removed, and an empty host is allowed. 1 and 65535 are
	// the ends of the port range.
	const Case cases[] = {
		{ "tcp://127.0.0.1:80", "127.0.0.1", 80 },
		{ "tcp://[::1]:3000", "::1", 3000 },
		{ "tcp://0.0.0.0:80", "0.0.0.0", 80 },
		{ "tcp://:80", "", 80 },
		{ "tcp://127.0.0.1:8", "127.0.0.1", 8 },
		{ "tcp://[::1]:8", "::1", 8 },
		{ "tcp://localhost:65535", "localhost", 65535 },
		{ "tcp://h:1", "h", 1 },
	};
	for (const Case &c : cases) {
		std::string host = "unset";
		unsigned short port = 0;
		parseTcpSocketAddress(c.address, host, port);
		EXPECT_EQ(c.host, host) << c.address;
		EXPECT_EQ(c.port, port) << c.address;
	}
}

TEST(SocketAddressTest, InvalidTcpAddresses) {
	// Ports never wrap around and a non-numeric port never becomes 0 (an
	// ephemeral port).
	const char *cases[] = {
		"tcp://127.0.0.1", "tcp://[::1]", "tcp://127.0.0.1:", "tcp://[::1]:",
		"tcp://h:0", "tcp://h:65536", "tcp://h:65616", "tcp://h:99999999999",
		"tcp://h:ab", "tcp://h: 80", "tcp://h:80x", "tcp://h:-1", "tcp://[::1:80",
		"unix:/tmp/s",
	};
	for (const char *address : cases) {
		EXPECT_EQ("Not a valid TCP socket address", argumentError(address)) << address;
	}
}

TEST(SocketAddressTest, LocalAddresses) {
	EXPECT_TRUE(isLocalSocketAddress("unix:/x"));
	EXPECT_TRUE(isLocalSocketAddress("tcp://127.0.0.1:1"));
	EXPECT_TRUE(isLocalSocketAddress("tcp://[::1]:1"));
	EXPECT_TRUE(isLocalSocketAddress("tcp://localhost:1"));
	EXPECT_FALSE(isLocalSocketAddress("tcp://10.0.0.1:1"));
	// An address of unknown type is an error here and not simply "not local".
	EXPECT_THROW(isLocalSocketAddress("pipe:x"), ArgumentException);
}


TEST(SocketServerTest, UnixServerAcceptsConnections) {
	TestSupport::TempDir dir;
	std::string address = "unix:" + dir.file("s");
	FileDescriptor server(createServer(address), __FILE__, __LINE__);
	FileDescriptor client(connectToServer(address), __FILE__, __LINE__);
	FileDescriptor accepted(callAccept4(server, nullptr, nullptr, SOCK_CLOEXEC), __FILE__, __LINE__);
	ASSERT_GE((int) accepted, 0);
	writeExact(client, "ping");
	char buf[4];
	EXPECT_EQ(4u, readExact(accepted, buf, 4));

	NonBlockingConnection conn = createNonBlockingSocketConnection(address);
	FileDescriptor guard(conn.first, __FILE__, __LINE__);
	// A Unix socket connects at once or fails, so the connection is already complete although the
	// socket does not block.
	EXPECT_TRUE(conn.second);
}

TEST(SocketServerTest, UnixPathLimits) {
	// The path has 108 characters, as many as the address structure holds on Linux, which leaves
	// no room for the final NUL.
	std::string longPath = "/" + std::string(107, 'p');
	try {
		createServer("unix:" + longPath);
		FAIL() << "RuntimeException expected";
	} catch (const RuntimeException &e) {
		EXPECT_EQ("Cannot create Unix socket '" + longPath + "': filename is too long.",
			std::string(e.what()));
	}
	EXPECT_THROW(connectToServer("unix:" + longPath), RuntimeException);
	// The non-blocking variant reports the same limit with a different exception type.
	EXPECT_THROW(createNonBlockingSocketConnection("unix:" + longPath), ArgumentException);
}

TEST(SocketServerTest, OnlyStaleSocketsAreUnlinked) {
	TestSupport::TempDir dir;
	std::string path = dir.file("s");
	// The temporary object closes the server at the end of this statement, but the socket file
	// stays behind. That is the stale socket the next steps need.
	FileDescriptor(createUnixServer(path), __FILE__, __LINE__);

	try {
		// Without permission to unlink, even a stale file makes the bind fail.
		createUnixServer(path, 0, false);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Cannot bind Unix socket '" + path + "'", e.brief());
	}
	// With permission the stale file is replaced. This server is closed at once too and leaves a
	// stale file for the next one.
	FileDescriptor(createUnixServer(path, 0, true), __FILE__, __LINE__);

	// A socket that a running server answers on is not stale.
	FileDescriptor live(createUnixServer(path, 0, true), __FILE__, __LINE__);
	try {
		createUnixServer(path, 0, true);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ(EADDRINUSE, e.code());
	}
	// The refused attempt must not have removed the file either: the live server can still be
	// reached by its path.
	int client = connectToUnixServer(path);
	EXPECT_NE(-1, client);
	close(client);

	// Somebody's regular file is never removed.
	std::string file = dir.file("f");
	TestSupport::writeFile(file, "precious");
	EXPECT_THROW(createUnixServer(file, 0, true), RuntimeException);
	EXPECT_EQ("precious", TestSupport::readFile(file));
}

TEST(SocketServerTest, TcpServerNeedsAnIpAddress) {
	try {
		// The server side takes literal IP addresses and does not resolve names, unlike the
		// connecting side.
		createTcpServer("localhost", 0);
		FAIL() << "ArgumentException expected";
	} catch (const ArgumentException &e) {
		EXPECT_STREQ("Cannot parse the IP address 'localhost'", e.what());
	}
	// Port 0 is refused when it comes from an address string, although createTcpServer() takes it
	// directly.
	EXPECT_THROW(createServer("tcp://127.0.0.1:0"), ArgumentException);
	try {
		createServer("udp://x");
		FAIL() << "ArgumentException expected";
	} catch (const ArgumentException &e) {
		EXPECT_STREQ("Unknown address type for 'udp://x'", e.what());
	}
}

TEST(SocketServerTest, TcpConnectionsUseTheResolvedFamilyAndTryEveryAddress) {
	// "localhost" reaches a server on 127.0.0.1 even where it resolves to
	// ::1 first; an IPv6 host gets an IPv6 socket.
	struct Case {
		const char *serverHost;
		const char *clientHost;
	};
	const Case cases[] = {
		{ "127.0.0.1", "localhost" },
		{ "::1", "::1" },
	};
	for (const Case &c : cases) {
		int fd;
		try {
			fd = createTcpServer(c.serverHost, 0);
		} catch (const SystemException &) {
			// Failing to open the server is taken as a missing address family and skips the case.
			// Errors after this point still fail the test.
			continue; // No IPv6 here.
		}
		FileDescriptor server(fd, __FILE__, __LINE__);
		unsigned short port = localPort(server);
		FileDescriptor client(connectToTcpServer(c.clientHost, port), __FILE__, __LINE__);
		EXPECT_GE((int) client, 0) << c.clientHost;

		unsigned long long timeout = 5000000;
		EXPECT_TRUE(pingTcpServer(c.clientHost, port, &timeout)) << c.clientHost;
		NonBlockingConnection conn = createNonBlockingTcpSocketConnection(c.clientHost, port);
		FileDescriptor guard(conn.first, __FILE__, __LINE__);
		// Whether the connection is already complete is left open for TCP, so just the descriptor
		// is checked.
		EXPECT_GE(conn.first, 0);
	}
}

TEST(SocketServerTest, TcpConnectionFailures) {
	unsigned short port = closedPort();
	try {
		connectToTcpServer("127.0.0.1", port);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Cannot connect to TCP socket '127.0.0.1:" + std::to_string(port) + "'",
			e.brief());
		EXPECT_EQ(ECONNREFUSED, e.code());
	}
	try {
		// The ".invalid" domain is reserved and never resolves, so this fails in name resolution
		// and not in connecting.
		connectToTcpServer("no-such-host.invalid", 80);
		FAIL() << "IOException expected";
	} catch (const IOException &e) {
		// Position 0 means that the message starts with this text. What follows comes from the
		// resolver and may differ between systems.
		EXPECT_EQ(0u, std::string(e.what()).find("Cannot resolve IP address 'no-such-host.invalid:80': "));
	}
}

TEST(SocketServerTest, PingTcpServer) {
	FileDescriptor server(createTcpServer("127.0.0.1", 0), __FILE__, __LINE__);
	unsigned long long timeout = 5000000;
	EXPECT_TRUE(pingTcpServer("127.0.0.1", localPort(server), &timeout));
	// The first call may have used up part of the time, so the full amount is set again.
	timeout = 5000000;
	// A refused connection is an ordinary answer for a ping and gives false, not an exception.
	EXPECT_FALSE(pingTcpServer("127.0.0.1", closedPort(), &timeout));
	EXPECT_LE(timeout, 5000000u);
}

TEST(PeerCredentialsTest, UnixAndTcp) {
	FileDescriptorPair pair = createUnixSocketPair(__FILE__, __LINE__);
	// Starts with values that no real account has, so the check fails if the call does not fill
	// them in.
	uid_t uid = (uid_t) -1;
	gid_t gid = (gid_t) -1;
	readPeerCredentials(pair[0], &uid, &gid);
	EXPECT_EQ(getuid(), uid);
	EXPECT_EQ(getgid(), gid);

	FileDescriptor server(createTcpServer("127.0.0.1", 0), __FILE__, __LINE__);
	// TCP carries no user identity of the peer, so the same call must fail on this socket.
	FileDescriptor client(connectToTcpServer("127.0.0.1", localPort(server)), __FILE__, __LINE__);
	try {
		readPeerCredentials(client, &uid, &gid);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ(93, e.code());
		EXPECT_EQ("Cannot receive process credentials: the connection is not a Unix domain socket",
			e.brief());
	}
}

TEST(PeerAddressTest, TcpPeersOfBothFamiliesAndNoneForUnixSockets) {
	for (const char *host : { "127.0.0.1", "::1" }) {
		int fd;
		try {
			fd = createTcpServer(host, 0);
		} catch (const SystemException &) {
			continue; // No IPv6 here.
		}
		FileDescriptor server(fd, __FILE__, __LINE__);
		FileDescriptor client(connectToTcpServer(host, localPort(server)), __FILE__, __LINE__);
		char address[INET6_ADDRSTRLEN];
		unsigned short port = 0;
		ASSERT_TRUE(readTcpPeerAddress(client, address, sizeof(address), port)) << host;
		EXPECT_EQ(std::string(host), address);
		// Seen from the client, the peer is the server, so the port must be the one the server
		// listens on.
		EXPECT_EQ(localPort(server), port);
	}

	FileDescriptorPair pair = createUnixSocketPair(__FILE__, __LINE__);
	// Filled with recognizable values to show that a socket without a TCP peer gives false and
	// leaves both outputs as they were.
	char address[INET6_ADDRSTRLEN] = "untouched";
	unsigned short port = 7;
	EXPECT_FALSE(readTcpPeerAddress(pair[0], address, sizeof(address), port));
	EXPECT_EQ(std::string("untouched"), address);
	EXPECT_EQ(7, port);
}
