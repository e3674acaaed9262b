/*
 * Creates listening and client sockets, probes TCP servers and reads peer details. The functions
 * that take a whole address string pick the Unix or TCP variant by its type; the variants do the
 * system calls. Each new socket is put under an FdGuard until it is ready, and guard.clear() then
 * hands it to the caller, so a throw in between closes it. TCP clients walk the list from
 * resolveHost, while servers take numeric addresses alone. Failures surface as SystemException
 * with the errno copied before any other call can change it.
 */
#include <IOTools/Sockets.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include <FileDescriptor.h>
#include <LoggingKit/Logging.h>
#include <IOTools/TimedIO.h>
#include <qel/syscalls.h>
#include <qel/tracable_exception.h>

namespace {

// freeaddrinfo releases the whole linked list, so the ai pointers that the loops below follow are
// valid only while the AddrInfoPtr from resolveHost is alive.
struct AddrInfoDeleter {
	void operator()(struct addrinfo *res) const {
		freeaddrinfo(res);
	}
};
typedef std::unique_ptr<struct addrinfo, AddrInfoDeleter> AddrInfoPtr;

// For error messages only: an IPv6 host gets no brackets, so ::1 and 80 give "::1:80", which is
// not an address that parseTcpSocketAddress accepts.
std::string
hostAndPort(const StaticString &host, unsigned short port) {
	return host.toString() + ":" + toString(port);
}

// Like FdGuard: a caller without a source location logs nothing.
void
logSocketOpened(int fd, const char *file, unsigned int line, const char *purpose) {
	if (file != nullptr) {
		P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line);
		if (purpose != nullptr) {
			P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(fd, file, line, purpose);
		}
	}
}

// `typeFlags` adds to SOCK_STREAM (SOCK_CLOEXEC for client connections,
// which no forked child may inherit).
int
createUnixSocket(int typeFlags = 0) {
	int fd = qel::syscalls::socket(PF_UNIX, SOCK_STREAM | typeFlags, 0);
	if (fd == -1) {
		// Copied first, since building the exception allocates memory and may change errno. The
		// other failure paths below keep the same order.
		int e = errno;
		throw SystemException("Cannot create a Unix socket file descriptor", e);
	}
	return fd;
}

// `path` must fit (MAX_UNIX_SOCKET_PATH_SIZE).
void
fillUnixAddress(struct sockaddr_un &addr, const StaticString &path) {
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path.data(), path.size());
	// A path of 107 bytes fills indexes 0 to 106 and the NUL takes index 107, the last one in
	// sun_path. The copy has no bound of its own, so callers compare the length beforehand.
	addr.sun_path[path.size()] = '\0';
}

// Whether a server accepts connections on the socket file: a connection
// that is made, or that waits for a full backlog, means a live server.
bool
unixSocketIsLive(const std::string &path) {
	// Non-blocking, so that a server with a full backlog answers EAGAIN at once instead of holding
	// up the caller.
	int fd = createUnixSocket(SOCK_NONBLOCK | SOCK_CLOEXEC);
	struct sockaddr_un addr;
	fillUnixAddress(addr, path);
	int ret = qel::syscalls::connect(fd, (const struct sockaddr *) &addr, sizeof(addr));
	// Read before the close, which may change it. After a successful connect the value is stale,
	// but then ret == 0 decides alone.
	int e = errno;
	qel::syscalls::close(fd);
	return ret == 0 || e == EAGAIN || e == EINPROGRESS;
}

// A stale socket of an earlier run is removed; a socket that a running
// server still answers on, and anything else at the path, is somebody's
// and is left alone.
void
removeStaleSocket(const std::string &path) {
	struct stat buf;
	// lstat looks at the entry itself: a symbolic link, even one to a socket, ends in the "not a
	// socket" error below. When lstat fails, as for a path that does not exist, there is nothing
	// to remove and any real problem is left for bind to report.
	if (lstat(path.c_str(), &buf) == -1) {
		return;
	}
	if (!S_ISSOCK(buf.st_mode)) {
		throw RuntimeException("Cannot create Unix socket '" + path
			+ "': the path exists and is not a socket");
	}
	if (unixSocketIsLive(path)) {
		// The same code that bind gives for an occupied path, so callers can handle both cases
		// alike.
		throw SystemException("Cannot create Unix socket '" + path + "'", EADDRINUSE);
	}
	int ret;
	do {
		// Other unlink failures are not reported here: if the file is still there, the bind that
		// follows fails with EADDRINUSE.
		ret = unlink(path.c_str());
	} while (ret == -1 && errno == EINTR);
}

AddrInfoPtr
resolveHost(const StaticString &host, unsigned short port) {
	struct addrinfo hints, *res = nullptr;
	memset(&hints, 0, sizeof(hints));
	// Asks for IPv4 and IPv6 addresses alike, which is why each socket must later take its family
	// from the entry. The SOCK_STREAM hint keeps an address from being listed again for other
	// socket types.
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	std::string hostString = host.toString();
	std::string portString = toString(port);
	int ret = getaddrinfo(hostString.c_str(), portString.c_str(), &hints, &res);
	if (ret != 0) {
		// getaddrinfo returns its own error codes rather than errno values, hence gai_strerror and
		// an IOException without a code.
		throw IOException("Cannot resolve IP address '" + hostAndPort(host, port)
			+ "': " + gai_strerror(ret));
	}
	return AddrInfoPtr(res);
}

int
createTcpSocket(int family, int typeFlags = 0) {
	int fd = qel::syscalls::socket(family, SOCK_STREAM | typeFlags, 0);
	if (fd == -1) {
		int e = errno;
		throw SystemException("Cannot create a TCP socket file descriptor", e);
	}
	return fd;
}

// Closes a socket that failed to connect; the connect's error is what
// matters to the caller, not the close's.
void
discardSocket(FdGuard &guard) {
	try {
		guard.runNow();
	} catch (const SystemException &) {
		// Ignored: see above.
	}
}

// Starts a non-blocking connection to one resolved address. Throws
// SystemException with the errno of the socket or connect failure.
NonBlockingConnection
startNonBlockingTcpConnection(const struct addrinfo *ai, const StaticString &host,
	unsigned short port, const char *file, unsigned int line)
{
	int fd = createTcpSocket(ai->ai_family, SOCK_CLOEXEC);
	// The guard gets no source location because logSocketOpened makes the log entry, with a
	// purpose text; giving the location to both would log the descriptor twice.
	FdGuard guard(fd, nullptr, 0);
	logSocketOpened(fd, file, line, "NonBlockingTcpSocketConnection");
	// Must come before the connect, which would otherwise block until the peer answers.
	setNonBlocking(fd);
	if (qel::syscalls::connect(fd, ai->ai_addr, ai->ai_addrlen) == -1) {
		int e = errno;
		if (e == EINPROGRESS || e == EAGAIN) {
			// The descriptor now belongs to the caller; without the clear, the guard would close
			// it on return.
			guard.clear();
			return NonBlockingConnection(fd, false);
		} else if (e != EISCONN) {
			discardSocket(guard);
			throw SystemException("Cannot connect to TCP socket '" + hostAndPort(host, port)
				+ "'", e);
		}
	}
	// Reached when connect succeeded at once or reported EISCONN, which both mean an established
	// connection.
	guard.clear();
	return NonBlockingConnection(fd, true);
}

// The outcomes that pingTcpServer weighs. Other failures leave probeTcpAddress as a
// SystemException, so that they are not mistaken for an answer from the server.
enum ProbeResult {
	PROBE_ACCEPTED,
	PROBE_REFUSED,
	PROBE_TIMED_OUT
};

// Probes one resolved address within the budget.
ProbeResult
probeTcpAddress(const struct addrinfo *ai, const StaticString &host, unsigned short port,
	unsigned long long *timeout)
{
	NonBlockingConnection conn;
	try {
		conn = startNonBlockingTcpConnection(ai, host, port, __FILE__, __LINE__);
	} catch (const SystemException &e) {
		// A connect may be refused immediately instead of after the wait; this gives the same
		// result as a refusal found through SO_ERROR below.
		if (e.code() == ECONNREFUSED) {
			return PROBE_REFUSED;
		}
		throw;
	}

	// The probe's connection is not kept: from here on the guard closes it on each return and
	// throw, an accepted connection included.
	FdGuard guard(conn.first, nullptr, 0);
	if (conn.second) {
		return PROBE_ACCEPTED;
	}

	std::string name = hostAndPort(host, port);
	try {
		if (!waitUntilWritable(conn.first, timeout)) {
			return PROBE_TIMED_OUT;
		}
	} catch (const SystemException &e) {
		// Thrown anew to add the address to the message; the original error code is kept.
		throw SystemException("Error polling TCP socket " + name, e.code());
	}

	// Writability only says that the attempt is over, since a failed connect makes the socket
	// writable too. SO_ERROR tells which it was: 0 for connected, otherwise the errno of the
	// failure.
	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(conn.first, SOL_SOCKET, SO_ERROR, &err, &len) == -1) {
		int e = errno;
		throw SystemException("Error checking TCP socket " + name
			+ " connection establishment status", e);
	}
	if (err == 0) {
		return PROBE_ACCEPTED;
	} else if (err == ECONNREFUSED) {
		return PROBE_REFUSED;
	} else {
		throw SystemException("Error connecting to TCP socket " + name, err);
	}
}

} // namespace


/***** Servers *****/

int
createServer(const StaticString &address, unsigned int backlog, bool unlinkExisting,
	const char *file, unsigned int line)
{
	TRACE_POINT();
	std::string host;
	unsigned short port;

	switch (getSocketAddressType(address)) {
	case UnixSocketAddress:
		return createUnixServer(parseUnixSocketAddress(address), backlog,
			unlinkExisting, file, line);
	case TcpSocketAddress:
		parseTcpSocketAddress(address, host, port);
		return createTcpServer(host, port, backlog, file, line);
	default:
		throw ArgumentException("Unknown address type for '" + address + "'");
	}
}

int
createUnixServer(const StaticString &path, unsigned int backlog, bool unlinkExisting,
	const char *file, unsigned int line)
{
	std::string pathString = path.toString();
	// Must precede fillUnixAddress, here and inside removeStaleSocket: 107 bytes pass, 108 throw.
	if (path.size() > MAX_UNIX_SOCKET_PATH_SIZE) {
		throw RuntimeException("Cannot create Unix socket '" + pathString
			+ "': filename is too long.");
	}

	// Made without SOCK_CLOEXEC, unlike the client sockets, so a program started with exec
	// inherits it unless the flag is set later.
	int fd = createUnixSocket();
	FdGuard guard(fd, file, line);
	struct sockaddr_un addr;
	fillUnixAddress(addr, path);

	// Has to happen before bind, which refuses a path that already exists, even when no process
	// listens there any more.
	if (unlinkExisting) {
		removeStaleSocket(pathString);
	}

	if (qel::syscalls::bind(fd, (const struct sockaddr *) &addr, sizeof(addr)) == -1) {
		int e = errno;
		throw SystemException("Cannot bind Unix socket '" + pathString + "'", e);
	}

	if (backlog == 0) {
		backlog = DEFAULT_UNIX_SOCKET_BACKLOG;
	}
	if (qel::syscalls::listen(fd, (int) backlog) == -1) {
		int e = errno;
		throw SystemException("Cannot listen on Unix socket '" + pathString + "'", e);
	}

	// Last step on purpose: up to here each throw relies on the guard to close the socket.
	guard.clear();
	return fd;
}

int
createTcpServer(const StaticString &host, unsigned short port, unsigned int backlog,
	const char *file, unsigned int line)
{
	std::string hostString = host.toString();
	// One buffer for either family, so that bind takes the same pointer and addrLen tells the
	// kernel which layout it holds. The memset leaves the IPv6 flow and scope fields at 0.
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	} addr;
	socklen_t addrLen;
	int family;
	memset(&addr, 0, sizeof(addr));

	// inet_pton returns 1 for a parsed address, 0 for text that is not of that family and -1 with
	// errno for an unsupported family. "::1" gives 0 and then 1; "localhost" or an empty host
	// gives 0 twice and ends in the ArgumentException.
	int ret = inet_pton(AF_INET, hostString.c_str(), &addr.v4.sin_addr);
	if (ret == 1) {
		family = AF_INET;
		addr.v4.sin_family = AF_INET;
		addr.v4.sin_port = htons(port);
		addrLen = sizeof(addr.v4);
	} else if (ret == 0 && (ret = inet_pton(AF_INET6, hostString.c_str(), &addr.v6.sin6_addr)) == 1) {
		family = AF_INET6;
		addr.v6.sin6_family = AF_INET6;
		addr.v6.sin6_port = htons(port);
		addrLen = sizeof(addr.v6);
	} else if (ret == 0) {
		throw ArgumentException("Cannot parse the IP address '" + hostString + "'");
	} else {
		int e = errno;
		throw SystemException("Cannot parse the IP address '" + hostString + "'", e);
	}

	int fd = createTcpSocket(family);
	FdGuard guard(fd, file, line);

	// Lets a restarted server bind its port while connections of the previous run are still in
	// TIME_WAIT. It has to be set before bind to have that effect.
	int optval = 1;
	if (qel::syscalls::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof(optval)) == -1) {
		int e = errno;
		// Not fatal: without the option, bind can still succeed when no old connection holds the
		// port.
		fprintf(stderr, "so_reuseaddr failed: %s\n", strerror(e));
	}

	if (qel::syscalls::bind(fd, (const struct sockaddr *) &addr, addrLen) == -1) {
		int e = errno;
		throw SystemException("Cannot bind a TCP socket on address '" + hostString
			+ "' port " + toString(port), e);
	}

	if (backlog == 0) {
		backlog = DEFAULT_TCP_SOCKET_BACKLOG;
	}
	if (qel::syscalls::listen(fd, (int) backlog) == -1) {
		int e = errno;
		throw SystemException("Cannot listen on TCP socket '" + hostString
			+ "' port " + toString(port), e);
	}

	guard.clear();
	return fd;
}


/***** Blocking connections *****/

int
connectToServer(const StaticString &address, const char *file, unsigned int line) {
	TRACE_POINT();
	std::string host;
	unsigned short port;

	switch (getSocketAddressType(address)) {
	case UnixSocketAddress:
		return connectToUnixServer(parseUnixSocketAddress(address), file, line);
	case TcpSocketAddress:
		parseTcpSocketAddress(address, host, port);
		return connectToTcpServer(host, port, file, line);
	default:
		throw ArgumentException("Unknown address type for '" + address + "'");
	}
}

int
connectToUnixServer(const StaticString &path, const char *file, unsigned int line) {
	// The socket exists before the length check here, so a path that is too long relies on the
	// guard to close it.
	int fd = createUnixSocket(SOCK_CLOEXEC);
	FdGuard guard(fd, file, line);
	std::string pathString = path.toString();
	if (path.size() > MAX_UNIX_SOCKET_PATH_SIZE) {
		throw RuntimeException("Cannot connect to Unix socket '" + pathString
			+ "': filename is too long.");
	}

	struct sockaddr_un addr;
	fillUnixAddress(addr, path);
	if (qel::syscalls::connect(fd, (const struct sockaddr *) &addr, sizeof(addr)) == -1) {
		int e = errno;
		throw SystemException("Cannot connect to Unix socket '" + pathString + "'", e);
	}

	guard.clear();
	return fd;
}

int
connectToTcpServer(const StaticString &host, unsigned short port, const char *file,
	unsigned int line)
{
	AddrInfoPtr res = resolveHost(host, port);
	// These hold the latest failure only. When several addresses fail, the exception at the end
	// describes the last one tried.
	std::string lastError;
	int lastErrno = 0;

	// "localhost" may resolve to ::1 before 127.0.0.1: every address gets
	// its turn, with a socket of its own family.
	for (const struct addrinfo *ai = res.get(); ai != nullptr; ai = ai->ai_next) {
		// Calls socket directly instead of createTcpSocket, which would throw: a family that this
		// system does not support must not stop the remaining addresses from being tried.
		int fd = qel::syscalls::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd == -1) {
			lastErrno = errno;
			lastError = "Cannot create a TCP socket file descriptor";
			continue;
		}
		FdGuard guard(fd, nullptr, 0);
		if (qel::syscalls::connect(fd, ai->ai_addr, ai->ai_addrlen) == -1) {
			lastErrno = errno;
			lastError = "Cannot connect to TCP socket '" + hostAndPort(host, port) + "'";
			// The guard lets go first, so that the descriptor is closed once, by safelyClose. A
			// second close could hit an unrelated file that another thread had just been given
			// under the same number.
			guard.clear();
			safelyClose(fd, true);
			continue;
		}
		guard.clear();
		// Logged after the connect, so this function makes no log entry for the sockets of
		// addresses that failed.
		logSocketOpened(fd, file, line, nullptr);
		return fd;
	}
	// A successful getaddrinfo yields at least one entry, so lastError and lastErrno have been set
	// by the time the loop runs out.
	throw SystemException(lastError, lastErrno);
}


/***** Non-blocking connections *****/

NonBlockingConnection
createNonBlockingSocketConnection(const StaticString &address, const char *file,
	unsigned int line)
{
	TRACE_POINT();
	std::string host;
	unsigned short port;

	switch (getSocketAddressType(address)) {
	case UnixSocketAddress:
		return createNonBlockingUnixSocketConnection(parseUnixSocketAddress(address),
			file, line);
	case TcpSocketAddress:
		parseTcpSocketAddress(address, host, port);
		return createNonBlockingTcpSocketConnection(host, port, file, line);
	default:
		throw ArgumentException("Unknown address type for '" + address + "'");
	}
}

NonBlockingConnection
createNonBlockingUnixSocketConnection(const StaticString &path, const char *file,
	unsigned int line)
{
	std::string pathString = path.toString();
	// Throws ArgumentException where connectToUnixServer throws RuntimeException for the same
	// condition; code that tells errors apart by type has to allow for both. No socket has been
	// created yet.
	if (path.size() > MAX_UNIX_SOCKET_PATH_SIZE) {
		throw ArgumentException("Cannot connect to Unix socket '" + pathString
			+ "': filename is too long.");
	}

	int fd = createUnixSocket(SOCK_CLOEXEC);
	FdGuard guard(fd, nullptr, 0);
	logSocketOpened(fd, file, line, "NonBlockingUnixSocketConnection");
	setNonBlocking(fd);

	struct sockaddr_un addr;
	fillUnixAddress(addr, path);
	if (qel::syscalls::connect(fd, (const struct sockaddr *) &addr, sizeof(addr)) == -1) {
		int e = errno;
		if (e == EINPROGRESS || e == EAGAIN) {
			guard.clear();
			return NonBlockingConnection(fd, false);
		} else if (e != EISCONN) {
			// No explicit close needed: the guard still owns the socket and closes it as the
			// exception leaves.
			throw SystemException("Cannot connect to Unix socket '" + pathString + "'", e);
		}
	}
	guard.clear();
	return NonBlockingConnection(fd, true);
}

NonBlockingConnection
createNonBlockingTcpSocketConnection(const StaticString &host, unsigned short port,
	const char *file, unsigned int line)
{
	// Only the connect is non-blocking. The name lookup here can block, so an event loop should
	// pass numeric addresses or accept the wait.
	AddrInfoPtr res = resolveHost(host, port);
	for (const struct addrinfo *ai = res.get(); ai != nullptr; ai = ai->ai_next) {
		try {
			// A connection in progress counts as success and ends the loop. The next address is
			// tried only if this one fails at once; a refusal that arrives later is for the caller
			// to notice through SO_ERROR.
			return startNonBlockingTcpConnection(ai, host, port, file, line);
		} catch (const SystemException &) {
			if (ai->ai_next == nullptr) {
				throw;
			}
		}
	}
	// getaddrinfo never succeeds with an empty list.
	throw IOException("Cannot resolve IP address '" + hostAndPort(host, port) + "'");
}

bool
pingTcpServer(const StaticString &host, unsigned short port, unsigned long long *timeout) {
	TRACE_POINT();
	AddrInfoPtr res = resolveHost(host, port);
	bool refused = false;
	// Holds a copy, because the caught exception is gone once its handler ends and the loop may
	// still have addresses to try.
	std::unique_ptr<SystemException> lastError;

	// One address accepting is enough; a refusal anywhere answers "no"
	// unless another address accepts; errors only matter when no address
	// gave an answer at all.
	for (const struct addrinfo *ai = res.get(); ai != nullptr; ai = ai->ai_next) {
		try {
			switch (probeTcpAddress(ai, host, port, timeout)) {
			case PROBE_ACCEPTED:
				return true;
			case PROBE_REFUSED:
				refused = true;
				break;
			case PROBE_TIMED_OUT:
				// The probes share one budget, so after a time-out there is nothing left to spend
				// on further addresses.
				return false;
			}
		} catch (const SystemException &e) {
			lastError.reset(new SystemException(e));
		}
	}
	if (refused || lastError == nullptr) {
		return false;
	}
	throw *lastError;
}


/***** Peers *****/

void
readPeerCredentials(int sock, uid_t *uid, gid_t *gid) {
	// The union gives getsockname enough aligned room for any address family, while the family can
	// be read through the generic member.
	union {
		struct sockaddr genericAddress;
		struct sockaddr_un unixAddress;
		struct sockaddr_storage storage;
	} addr;
	socklen_t len = sizeof(addr);
	int ret;

	do {
		ret = getsockname(sock, &addr.genericAddress, &len);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		throw SystemException("Unable to autodetect socket type (getsockname() failed)", e);
	}
	if (addr.genericAddress.sa_family != AF_UNIX) {
		throw SystemException("Cannot receive process credentials: the connection "
			"is not a Unix domain socket", EPROTONOSUPPORT);
	}

	struct ucred credentials;
	socklen_t credLen = sizeof(credentials);
	// The kernel recorded these when the peer called connect, listen or socketpair, so a later
	// change of user in that process does not show. The outputs are assigned after this check and
	// stay untouched on failure.
	if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &credentials, &credLen) == -1) {
		int e = errno;
		throw SystemException("Cannot receive process credentials over Unix domain socket", e);
	}
	*uid = credentials.uid;
	*gid = credentials.gid;
}

bool
readTcpPeerAddress(int sock, char *address, size_t addressSize, unsigned short &port) {
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	if (getpeername(sock, (struct sockaddr *) &addr, &len) == -1) {
		return false;
	}
	const void *host;
	unsigned short networkPort;
	if (addr.ss_family == AF_INET) {
		const struct sockaddr_in *v4 = (const struct sockaddr_in *) &addr;
		host = &v4->sin_addr;
		networkPort = v4->sin_port;
	} else if (addr.ss_family == AF_INET6) {
		const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *) &addr;
		host = &v6->sin6_addr;
		networkPort = v6->sin6_port;
	} else {
		return false;
	}
	if (inet_ntop(addr.ss_family, host, address, addressSize) == NULL) {
		return false;
	}
	// Converted from network byte order and set last, so port keeps its old value whenever the
	// result is false.
	port = ntohs(networkPort);
	return true;
}

void
setResetOnClose(int sock) {
	// Lingering switched on with a time of 0 makes close drop unsent data and reset the
	// connection, so this must run before the close and only when losing that data is intended.
	struct linger linger;
	linger.l_onoff = 1;
	linger.l_linger = 0;
	// A Unix domain socket takes the option and ignores it.
	setsockopt(sock, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
}

// Failures other than EINTR, such as EAGAIN from a non-blocking listener with no client waiting,
// go straight back to the caller. The flags take effect together with the accept, so SOCK_CLOEXEC
// leaves no moment in which a forked child could inherit the socket across exec.
int
callAccept4(int sock, struct sockaddr *address, socklen_t *addressLength, int flags) {
	int ret;
	do {
		ret = accept4(sock, address, addressLength, flags);
	} while (ret == -1 && errno == EINTR);
	return ret;
}
