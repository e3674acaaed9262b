#ifndef _CORVANE_SERVER_KIT_DESCRIPTOR_IO_H_
#define _CORVANE_SERVER_KIT_DESCRIPTOR_IO_H_

// How a channel reads or writes its descriptor. A socket goes through
// recv(2) and send(2): they skip the file layer that read(2) and write(2)
// pass through (its checks and notification hooks take a few percent of a
// small request's kernel time). A descriptor that is not a socket (a pipe,
// a file) is found out by its first ENOTSOCK and read or written with
// read(2) and write(2) from then on, until the channel is bound again.
//
// send(2) is given MSG_NOSIGNAL: a peer that has gone yields EPIPE, the
// same error write(2) returns where SIGPIPE is ignored, without a signal
// in a process that forgot to ignore it.

#include <sys/types.h>
#include <sys/socket.h>
#include <cerrno>
#include <unistd.h>

namespace ServerKit {

class DescriptorIo {
public:
	DescriptorIo()
		: notSocket(false)
		{ }

	// For a newly bound descriptor: try it as a socket first again.
	void reset() {
		notSocket = false;
	}

	// One read or write, with errno as the system call left it (EINTR
	// included: callers retry).
	ssize_t readSome(int fd, void *buf, size_t size) {
		if (!notSocket) {
			ssize_t ret = ::recv(fd, buf, size, 0);
			if (ret != -1 || errno != ENOTSOCK) {
				return ret;
			}
			notSocket = true;
		}
		return ::read(fd, buf, size);
	}

	ssize_t writeSome(int fd, const void *buf, size_t size) {
		if (!notSocket) {
			ssize_t ret = ::send(fd, buf, size, MSG_NOSIGNAL);
			if (ret != -1 || errno != ENOTSOCK) {
				return ret;
			}
			notSocket = true;
		}
		return ::write(fd, buf, size);
	}

private:
	bool notSocket;
};

} // namespace ServerKit

#endif /* _CORVANE_SERVER_KIT_DESCRIPTOR_IO_H_ */
