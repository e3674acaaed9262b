/*
 * Pins a socket file with an O_PATH descriptor and spells the /proc path by which that descriptor
 * can be connected to.
 */
#include <IOTools/SocketNode.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <qel/syscalls.h>

FileDescriptor
openSocketNode(const std::string &path, struct stat &st) {
	int fd = qel::syscalls::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1) {
		return FileDescriptor();
	}
	FileDescriptor node(fd, __FILE__, __LINE__);
	if (fstat(fd, &st) == -1) {
		// Saved because the close may overwrite errno, which the caller reads.
		int e = errno;
		node.close(false);
		errno = e;
		return FileDescriptor();
	}
	return node;
}

unsigned int
socketNodePath(int fd, char (&buf)[SOCKET_NODE_PATH_SIZE]) {
	// Never truncated: 14 characters plus at most 10 digits fit 32 bytes.
	return (unsigned int) snprintf(buf, sizeof(buf), "/proc/self/fd/%d", fd);
}

std::string
socketNodeAddress(int fd) {
	char buf[SOCKET_NODE_PATH_SIZE];
	unsigned int size = socketNodePath(fd, buf);
	return "unix:" + std::string(buf, size);
}
