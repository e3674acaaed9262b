#include <gtest/gtest.h>
#include <sys/socket.h>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <string>
#include <pthread.h>
#include <unistd.h>
#include <ServerKit/DescriptorIo.h>

using ServerKit::DescriptorIo;

namespace {

// SIGPIPE blocked on this thread while it lives, so that one raised by a
// write stays pending where the test can see it instead of killing it.
class PendingSigpipe {
public:
	PendingSigpipe() {
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGPIPE);
		pthread_sigmask(SIG_BLOCK, &set, &old);
	}

	~PendingSigpipe() {
		take();
		pthread_sigmask(SIG_SETMASK, &old, NULL);
	}

	// Whether a SIGPIPE was pending; it is taken either way.
	bool take() {
		sigset_t pending;
		sigpending(&pending);
		if (!sigismember(&pending, SIGPIPE)) {
			return false;
		}
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, SIGPIPE);
		int sig;
		sigwait(&set, &sig);
		return true;
	}

private:
	sigset_t old;
};

std::string
readAll(DescriptorIo &io, int fd) {
	std::string result;
	char buf[16];
	ssize_t ret;
	while ((ret = io.readSome(fd, buf, sizeof(buf))) > 0) {
		result.append(buf, ret);
	}
	EXPECT_EQ(0, ret) << strerror(errno);
	return result;
}

} // namespace

TEST(DescriptorIoTest, SocketsAndPipesCarryTheSameBytes) {
	for (bool socket : { true, false }) {
		SCOPED_TRACE(socket ? "socket pair" : "pipe");
		int fds[2];
		ASSERT_EQ(0, socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds));
		DescriptorIo writer, reader;
		const std::string data = "a request of some thirty-odd bytes";
		EXPECT_EQ((ssize_t) data.size(), writer.writeSome(fds[1], data.data(), data.size()));
		close(fds[1]);
		EXPECT_EQ(data, readAll(reader, fds[0]));
		close(fds[0]);
	}
}

TEST(DescriptorIoTest, AWriteToAGoneSocketPeerFailsWithoutASignal) {
	PendingSigpipe sigpipe;
	DescriptorIo io;
	int fds[2];

	// Found out as not a socket: a pipe raises SIGPIPE as write(2) does.
	ASSERT_EQ(0, pipe(fds));
	close(fds[0]);
	EXPECT_EQ(-1, io.writeSome(fds[1], "x", 1));
	EXPECT_EQ(EPIPE, errno);
	EXPECT_TRUE(sigpipe.take());
	close(fds[1]);

	// Bound again to a socket: it is tried as one again.
	io.reset();
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
	close(fds[0]);
	EXPECT_EQ(-1, io.writeSome(fds[1], "x", 1));
	EXPECT_EQ(EPIPE, errno);
	EXPECT_FALSE(sigpipe.take());
	close(fds[1]);
}
