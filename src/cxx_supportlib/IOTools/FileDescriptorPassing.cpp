#include <IOTools/MessageIO.h>

#include <cerrno>
#include <vector>
#include <sys/socket.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <Utils/ScopeGuard.h>
#include <qel/syscalls.h>

namespace {

const char PASS_IO_MESSAGE[] = "pass IO";
const char GOT_IO_MESSAGE[] = "got IO";
const char NO_VALID_FD_MESSAGE[] = "No valid file descriptor received.";

// Room for exactly one descriptor (24 bytes on Linux).
union ControlBuffer {
	struct cmsghdr header;
	char data[CMSG_SPACE(sizeof(int))];
};

bool
isSingleItemMessage(const std::vector<std::string> &items, const char *expected) {
	return items.size() == 1 && items[0] == expected;
}

// Every descriptor that arrived in SCM_RIGHTS control messages.
std::vector<int>
receivedDescriptors(struct msghdr &msg) {
	std::vector<int> result;
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS
		 && c->cmsg_len >= CMSG_LEN(0))
		{
			size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			const unsigned char *p = CMSG_DATA(c);
			for (size_t i = 0; i < n; i++) {
				int fd;
				memcpy(&fd, p + i * sizeof(int), sizeof(int));
				result.push_back(fd);
			}
		}
	}
	return result;
}

bool
isWellFormedTransfer(const struct msghdr &msg, const std::vector<int> &fds) {
	if ((msg.msg_flags & MSG_CTRUNC) || msg.msg_controllen < sizeof(struct cmsghdr)
	 || fds.size() != 1)
	{
		return false;
	}
	const struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	return c->cmsg_len == CMSG_LEN(sizeof(int))
		&& c->cmsg_level == SOL_SOCKET
		&& c->cmsg_type == SCM_RIGHTS;
}

// One byte of payload (a descriptor cannot travel alone) and room for one
// control message, all zeroed.
struct TransferMessage {
	struct msghdr msg;
	struct iovec vec;
	char dummy[1];
	// Last: the control header ends in a flexible array member.
	ControlBuffer control;

	TransferMessage() {
		memset(&msg, 0, sizeof(msg));
		memset(&control, 0, sizeof(control));
		dummy[0] = '\0';
		vec.iov_base = dummy;
		vec.iov_len = sizeof(dummy);
		msg.msg_iov = &vec;
		msg.msg_iovlen = 1;
		msg.msg_control = control.data;
		msg.msg_controllen = sizeof(control.data);
	}

	TransferMessage(const TransferMessage &) = delete;
	TransferMessage &operator=(const TransferMessage &) = delete;
};

} // namespace


void
writeFileDescriptor(int sock, int fdToSend, unsigned long long *timeout) {
	TransferMessage transfer;
	struct msghdr &msg = transfer.msg;

	struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_len = CMSG_LEN(sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA(c), &fdToSend, sizeof(int));

	if (timeout != nullptr && !waitUntilWritable(sock, timeout)) {
		throw TimeoutException("Cannot send file descriptor within the specified timeout");
	}
	if (qel::syscalls::sendmsg(sock, &msg, 0) == -1) {
		int e = errno;
		throw SystemException("Cannot send file descriptor with sendmsg()", e);
	}
}

int
readFileDescriptor(int sock, unsigned long long *timeout) {
	TransferMessage transfer;
	struct msghdr &msg = transfer.msg;

	if (timeout != nullptr && !waitUntilReadable(sock, timeout)) {
		throw TimeoutException("Cannot receive file descriptor within the specified timeout");
	}
	// Close-on-exec from the start: a child forked meanwhile must not
	// inherit it.
	if (qel::syscalls::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) == -1) {
		int e = errno;
		throw SystemException("Cannot read file descriptor with recvmsg()", e);
	}

	std::vector<int> fds = receivedDescriptors(msg);
	if (isWellFormedTransfer(msg, fds)) {
		return fds[0];
	}
	// A rejected transfer must not leak what it carried.
	qel::this_thread::disable_syscall_interruption dsi;
	for (int fd : fds) {
		safelyClose(fd, true);
	}
	throw IOException(NO_VALID_FD_MESSAGE);
}

void
writeFileDescriptorWithNegotiation(int sock, int fdToSend, unsigned long long *timeout) {
	if (!isSingleItemMessage(readArrayMessage(sock, timeout), PASS_IO_MESSAGE)) {
		throw IOException("FD passing pre-negotiation message expected");
	}
	writeFileDescriptor(sock, fdToSend, timeout);
	if (!isSingleItemMessage(readArrayMessage(sock, timeout), GOT_IO_MESSAGE)) {
		throw IOException("FD passing post-negotiation message expected.");
	}
}

int
readFileDescriptorWithNegotiation(int sock, unsigned long long *timeout) {
	writeArrayMessage(sock, timeout, PASS_IO_MESSAGE, (const char *) nullptr);
	int fd = readFileDescriptor(sock, timeout);
	// Errors are ignored: the guard runs while the confirmation's failure
	// propagates, and a throwing guard would end the process.
	ScopeGuard guard([fd]() { safelyClose(fd, true); });
	writeArrayMessage(sock, timeout, GOT_IO_MESSAGE, (const char *) nullptr);
	guard.clear();
	return fd;
}
