// Socket addresses, listening sockets, client connections, TCP reachability
// probes and peer credentials.
//
// An address is "unix:" followed by a path, or "tcp://" followed by host,
// ":" and a decimal port (an IPv6 host in square brackets, as in
// tcp://[::1]:3000; a host name only when connecting).
//
// Sockets are returned as plain descriptor numbers owned by the caller.
// Every socket-creating function takes the caller's source file (may be
// null) and line last, for the file-descriptor log; a socket it created is
// closed, exactly once, whenever it fails. Error messages name the address
// as the caller gave it. No shared state: callable from any thread; blocking
// calls are interruptible qel system calls.
#ifndef _CORVANE_IOTOOLS_SOCKETS_H_
#define _CORVANE_IOTOOLS_SOCKETS_H_

#include <string>
#include <utility>
#include <sys/socket.h>
#include <sys/types.h>
#include <StaticString.h>

enum SocketAddressType {
	UnixSocketAddress = 0,
	TcpSocketAddress = 1,
	UnknownSocketAddress = 2
};

// A path of at most this many bytes fits a Unix socket address (with its
// terminating NUL).
const unsigned int MAX_UNIX_SOCKET_PATH_SIZE = 107;

// Listen backlogs used when the caller passes 0.
const unsigned int DEFAULT_UNIX_SOCKET_BACKLOG = 1024;
const unsigned int DEFAULT_TCP_SOCKET_BACKLOG = 2048;

// A non-blocking connection: the socket, and whether it is already
// established (false: in progress; wait for writability and check SO_ERROR).
typedef std::pair<int, bool> NonBlockingConnection;

// "unix:" and "tcp://" alone are unknown.
SocketAddressType getSocketAddressType(const StaticString &address);

// The path after "unix:"; throws ArgumentException "Not a valid Unix socket
// address" for other addresses.
std::string parseUnixSocketAddress(const StaticString &address);

// Splits a TCP address. The host may be empty (tcp://:80); the port must be
// 1-65535 written in decimal digits. Throws ArgumentException "Not a valid
// TCP socket address".
void parseTcpSocketAddress(const StaticString &address, std::string &host,
	unsigned short &port);

// True for Unix addresses and for TCP hosts 127.0.0.1, ::1 and localhost.
// Throws ArgumentException for unknown address types.
bool isLocalSocketAddress(const StaticString &address);

// Creates a listening socket for `address`. `backlog` 0 picks the default.
// With `unlinkExisting` a stale socket file at a Unix path is removed first;
// a socket that a running server answers on (SystemException with
// EADDRINUSE) and any other kind of file there are errors (never removed).
int createServer(const StaticString &address, unsigned int backlog = 0,
	bool unlinkExisting = true, const char *file = nullptr, unsigned int line = 0);
int createUnixServer(const StaticString &path, unsigned int backlog = 0,
	bool unlinkExisting = true, const char *file = nullptr, unsigned int line = 0);
// `host` must be an IPv4 or IPv6 address; host names are not resolved.
int createTcpServer(const StaticString &host, unsigned short port,
	unsigned int backlog = 0, const char *file = nullptr, unsigned int line = 0);

// A connected, blocking socket. TCP hosts are resolved and every resolved
// address is tried in turn, each with a socket of its own family.
int connectToServer(const StaticString &address, const char *file = nullptr,
	unsigned int line = 0);
int connectToUnixServer(const StaticString &path, const char *file = nullptr,
	unsigned int line = 0);
int connectToTcpServer(const StaticString &host, unsigned short port,
	const char *file = nullptr, unsigned int line = 0);

// A non-blocking socket whose connection is established or in progress. For
// TCP, resolved addresses are tried in turn until one is established or in
// progress.
NonBlockingConnection createNonBlockingSocketConnection(const StaticString &address,
	const char *file = nullptr, unsigned int line = 0);
NonBlockingConnection createNonBlockingUnixSocketConnection(const StaticString &path,
	const char *file = nullptr, unsigned int line = 0);
NonBlockingConnection createNonBlockingTcpSocketConnection(const StaticString &host,
	unsigned short port, const char *file = nullptr, unsigned int line = 0);

// Whether a TCP server accepts connections on `host`:`port` within the
// budget `timeout` (must not be null; see TimedIO.h). Every resolved address
// is probed until one accepts.
bool pingTcpServer(const StaticString &host, unsigned short port,
	unsigned long long *timeout);

// The user and group of the process at the other end of the Unix domain
// socket `sock`. Throws SystemException (EPROTONOSUPPORT for a socket that
// is not a Unix domain socket).
void readPeerCredentials(int sock, uid_t *uid, gid_t *gid);

// The numeric address ("192.0.2.7", "2001:db8::1") and port of the peer of
// the TCP socket `sock`, the address NUL-terminated in `address` (room for
// INET6_ADDRSTRLEN bytes is enough). False, with nothing written, for a
// socket of another family or when the peer is unknown.
bool readTcpPeerAddress(int sock, char *address, size_t addressSize, unsigned short &port);

// Makes the close of the TCP socket `sock` send a reset rather than the
// orderly end of the stream, so that its peer cannot mistake the end for a
// complete answer. Nothing for other sockets; best effort.
void setResetOnClose(int sock);

// accept4, repeated while it fails with EINTR; -1 with errno on failure.
int callAccept4(int sock, struct sockaddr *address, socklen_t *addressLength, int flags);

#endif /* _CORVANE_IOTOOLS_SOCKETS_H_ */
