/*
 * Sorts accept() failures, accepts connections as non-blocking descriptors and prepares listen
 * sockets. A caller that gets -1 from the accept step passes errno to the classification, which
 * decides between ending the burst, skipping one connection and pausing. The only state that lasts
 * between calls is the caller's accept4 flag.
 */
#include <ServerKit/AcceptSocket.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/IOUtils.h>
#include <LoggingKit/Logging.h>
#include <qel/syscalls.h>

namespace ServerKit {

AcceptErrorKind
classifyAcceptError(int errcode) {
	switch (errcode) {
	case EAGAIN:
#if EWOULDBLOCK != EAGAIN
	// Compiled only where the two values differ, since a duplicate case label is an error.
	case EWOULDBLOCK:
#endif
		return ACCEPT_QUEUE_EMPTY;
	// Linux passes errors already pending on the new connection on to
	// accept(); they concern that connection only.
	case ECONNABORTED:
	case EPROTO:
	case EPERM:
	case EINTR:
	case ENETDOWN:
	case ENETUNREACH:
	case ENOPROTOOPT:
	case EHOSTDOWN:
	case EHOSTUNREACH:
	case EOPNOTSUPP:
	case ETIMEDOUT:
#ifdef ENONET
	case ENONET:
#endif
		return ACCEPT_CONNECTION_FAILED;
	case EMFILE:
	case ENFILE:
	case ENOBUFS:
	case ENOMEM:
		return ACCEPT_RESOURCES_EXHAUSTED;
	// Errors such as EBADF or ENOTSOCK end up here.
	default:
		return ACCEPT_SOCKET_BROKEN;
	}
}

int
acceptNonBlockingSocket(int serverFd, bool &accept4Available, bool logOpened,
	const StaticString &logPrefix, const char *file, unsigned int line)
{
	union {
		struct sockaddr_in inaddr;
		struct sockaddr_in6 in6addr;
		struct sockaddr_un unaddr;
	} u;
	socklen_t addrlen = sizeof(u);

	if (accept4Available) {
		int fd = callAccept4(serverFd, (struct sockaddr *) &u, &addrlen, SOCK_NONBLOCK);
		if (fd != -1 || (errno != ENOSYS && errno != EINVAL)) {
			if (fd != -1 && logOpened) {
				P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line);
			}
			return fd;
		}
		// EINVAL can also come from the socket itself; the plain accept below then fails and
		// reports its own errno.
		accept4Available = false;
		// The failed call may have changed the length, which is both input and output.
		addrlen = sizeof(u);
	}

	int fd = qel::syscalls::accept(serverFd, (struct sockaddr *) &u, &addrlen);
	if (fd == -1) {
		return -1;
	}
	FdGuard guard(fd, file, line);
	try {
		setNonBlocking(fd);
	} catch (const SystemException &e) {
		P_LOG_AT(LoggingKit::DEBUG, file, line, logPrefix
			<< "Unable to set non-blocking flag on accepted client socket: "
			<< e.what());
		guard.runNow();
		// Set after the guard has closed the descriptor, because logging and closing can overwrite
		// the errno the caller classifies.
		errno = e.code();
		return -1;
	}
	guard.clear();
	return fd;
}

void
prepareListenSocket(int fd, const StaticString &logPrefix, const char *file,
	unsigned int line)
{
	setNonBlocking(fd);
	int flag = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, sizeof(flag)) == -1) {
		int e = errno;
		if (e != ENOPROTOOPT && e != EOPNOTSUPP) {
			P_LOG_AT(LoggingKit::WARN, file, line, logPrefix
				<< "Cannot disable Nagle's algorithm on a TCP socket: "
				<< strerror(e) << " (errno=" << e << ")");
		}
	}
}

} // namespace ServerKit
