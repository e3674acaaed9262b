/*
 * Exercises LingeringCloser on a socket pair: after close() it keeps our end open to drain the
 * client's input, and closes it once that input ends or the closer is destroyed. count() tells how
 * many connections still linger. From close() on, our descriptor belongs to the closer, so
 * TearDown closes only the client's end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <ev.h>

#include <ServerKit/LingeringClose.h>

using namespace ServerKit;

namespace {

// Our end of a connection and the client's, with a loop to drain on.
class LingeringCloseTest: public ::testing::Test {
protected:
	struct ev_loop *loop;
	int ours, client;

	void SetUp() override {
		loop = ev_loop_new(EVFLAG_AUTO);
		int fds[2];
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
		ours = fds[0];
		client = fds[1];
		fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
	}

	void TearDown() override {
		if (client != -1) {
			close(client);
		}
		ev_loop_destroy(loop);
	}

	void runUntilDone(LingeringCloser &closer) {
		// Each round waits for at least one event; the limit bounds the number of rounds, not the
		// time.
		for (int i = 0; i < 1000 && closer.count() > 0; i++) {
			ev_run(loop, EVRUN_ONCE);
		}
	}

	bool ourEndIsClosed() {
		// Meaningful only as long as no newly opened descriptor has been given the same number.
		return fcntl(ours, F_GETFD) == -1 && errno == EBADF;
	}
};

TEST_F(LingeringCloseTest, TheClientReadsTheWholeAnswerThenItsUnreadInputIsDropped) {
	LingeringCloser closer;
	std::string unread(100000, 'u');
	ASSERT_EQ(65536, write(client, unread.data(), 65536));
	ASSERT_EQ(3, write(ours, "end", 3));
	closer.close(loop, ours);
	EXPECT_EQ(1u, closer.count());

	// The answer, then the end of it: no reset although input was unread.
	char buf[16];
	ASSERT_EQ(3, read(client, buf, sizeof(buf)));
	EXPECT_EQ(0, read(client, buf, sizeof(buf)));
	// What the client still sends is taken and dropped.
	ASSERT_EQ(65536, write(client, unread.data(), 65536));
	ev_run(loop, EVRUN_NOWAIT);
	EXPECT_EQ(1u, closer.count());
	close(client);
	client = -1;
	runUntilDone(closer);
	EXPECT_EQ(0u, closer.count());
	EXPECT_TRUE(ourEndIsClosed());
}

TEST_F(LingeringCloseTest, AConnectionWhoseInputHasEndedIsClosedAtOnce) {
	LingeringCloser closer;
	// Ends the input before close() is called, so there is nothing to wait for and no loop run is
	// needed.
	shutdown(client, SHUT_WR);
	closer.close(loop, ours);
	EXPECT_EQ(0u, closer.count());
	EXPECT_TRUE(ourEndIsClosed());
}

TEST_F(LingeringCloseTest, DestroyingTheCloserClosesWhatStillLingers) {
	{
		LingeringCloser closer;
		closer.close(loop, ours);
		EXPECT_EQ(1u, closer.count());
	}
	EXPECT_TRUE(ourEndIsClosed());
}

} // namespace
