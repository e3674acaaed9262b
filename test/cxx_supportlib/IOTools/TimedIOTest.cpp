/*
 * Drives the timed, exact, gathered and read-to-end I/O helpers, mostly over a connected Unix
 * socket pair whose end 0 is written and end 1 read. Timeouts are budgets in microseconds, passed
 * by pointer and reduced by the calls, so a test that goes on after a timeout has to set its
 * budget again. Partial and failing writes come from a writev replacement whose settings and call
 * record are static. A test sets these before the gathered write it checks, and the fixture takes
 * the replacement out afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/TimedIO.h>
#include <TestSupport.h>
#include <qel/thread.h>
#include "../qel/QelTestSupport.h"

namespace {

// A writev that writes at most `limit` bytes per call (or fails with
// `failWith`), and records what it was asked.
struct WritevStub {
	// Bounds one call and not the whole test, so a longer write needs several calls.
	static size_t limit;
	// An errno value, or 0 to write normally.
	static int failWith;
	// Holds one entry per call, failed ones included, so its size is the number of writev calls.
	static std::vector<int> iovcnts;

	static ssize_t call(int fd, const struct iovec *iov, int iovcnt) {
		iovcnts.push_back(iovcnt);
		if (failWith != 0) {
			errno = failWith;
			return -1;
		}
		// The limit is shared by the entries of one call: with 5 and the entries "def", "gh",
		// "ijk" the first takes 3, the second 2 and the third is not reached.
		size_t remaining = limit;
		ssize_t total = 0;
		for (int i = 0; i < iovcnt && remaining > 0; i++) {
			size_t n = std::min(remaining, iov[i].iov_len);
			ssize_t ret = write(fd, iov[i].iov_base, n);
			// An error after some bytes went out becomes a short count, as with the real writev;
			// otherwise the caller would send those bytes again.
			if (ret <= 0) {
				return total > 0 ? total : ret;
			}
			total += ret;
			remaining -= ret;
		}
		return total;
	}
};
size_t WritevStub::limit;
int WritevStub::failWith;
std::vector<int> WritevStub::iovcnts;

class TimedIOTest: public ::testing::Test {
protected:
	FileDescriptorPair pair = createUnixSocketPair(__FILE__, __LINE__);

	// May be called several times in one test; the call record then starts from zero again.
	void useWritevStub(size_t limit, int failWith = 0) {
		WritevStub::limit = limit;
		WritevStub::failWith = failWith;
		WritevStub::iovcnts.clear();
		setWritevFunction(WritevStub::call);
	}

	// The replacement is set through a free function and so outlives the fixture object. Left in
	// place, it would limit or fail the writes of later tests.
	void TearDown() override {
		setWritevFunction(nullptr);
	}

	// Closing the writing end first is what lets readAll see the end of the stream; with it open,
	// the read would wait for more. pair[0] cannot be written to afterwards.
	std::string receivedAfterClose() {
		pair[0].close();
		return readAll(pair[1], 10 * 1024 * 1024).first;
	}

	// Fills the send buffer of pair[0] so that the next write would block.
	void fillSendBuffer() {
		// A blocking write to a full buffer would hang, since nobody reads the other end; in
		// non-blocking mode it fails with EAGAIN and ends the loop.
		setNonBlocking(pair[0]);
		std::string chunk(65536, 'f');
		while (write(pair[0], chunk.data(), chunk.size()) > 0) { }
		ASSERT_EQ(EAGAIN, errno);
		// Callers get a blocking descriptor back and must ask for non-blocking mode themselves
		// after this call.
		setBlocking(pair[0]);
	}
};

} // namespace


// The budget is unsigned, so subtracting more than is left would wrap to a huge wait. With nothing
// to read, 20000 must end at exactly 0.
TEST_F(TimedIOTest, WaitsShrinkTheBudgetButNeverBelowZero) {
	unsigned long long timeout = 20000;
	EXPECT_FALSE(waitUntilReadable(pair[1], &timeout));
	EXPECT_EQ(0u, timeout);

	// Under one millisecond polls without waiting.
	timeout = 500;
	EXPECT_FALSE(waitUntilReadable(pair[1], &timeout));
	EXPECT_LE(timeout, 500u);

	writeExact(pair[0], "x");
	timeout = 1000000;
	// A byte is already waiting, so hardly any budget is used and the remainder is enough for the
	// wait that follows.
	EXPECT_TRUE(waitUntilReadable(pair[1], &timeout));
	EXPECT_LE(timeout, 1000000u);
	EXPECT_TRUE(waitUntilWritable(pair[0], &timeout));
}

// A signal comes about every 2 ms during a 50 ms wait, so some 25 are expected. If each one
// restarted the budget, the wait would last until all 2000 were sent, at least 4 seconds, and the
// last check would fail.
TEST_F(TimedIOTest, SignalsDoNotStretchAWait) {
	// Every signal breaks poll; a retry with the whole budget again would
	// keep waiting for as long as signals keep coming.
	struct sigaction action, previous;
	memset(&action, 0, sizeof(action));
	// A handler that does nothing is enough to break poll; without one, SIGUSR2 would end the
	// process.
	action.sa_handler = [](int) { };
	sigemptyset(&action.sa_mask);
	ASSERT_EQ(0, sigaction(SIGUSR2, &action, &previous));

	const int maxSignals = 2000;
	std::atomic<bool> done(false);
	std::atomic<int> sent(0);
	// Taken here because pthread_self() inside the lambda would name the signalling thread.
	pthread_t waiter = pthread_self();
	std::thread signaller([&]() {
		while (!done.load() && sent.load() < maxSignals) {
			pthread_kill(waiter, SIGUSR2);
			sent++;
			usleep(2000);
		}
	});
	unsigned long long timeout = 50000;
	bool ready = waitUntilReadable(pair[1], &timeout);
	// Read before the signaller is told to stop, so that signals sent after the wait hardly count.
	int sentWhileWaiting = sent.load();
	done = true;
	// Joined before the old handler returns, as a late SIGUSR2 would otherwise meet the default
	// action and kill the test program.
	signaller.join();
	sigaction(SIGUSR2, &previous, nullptr);

	// The wait ends once less than a whole millisecond is left.
	EXPECT_FALSE(ready);
	EXPECT_LT(timeout, 1000u);
	EXPECT_LT(sentWhileWaiting, maxSignals);
}

class TimedIOInterruptionTest: public QelTestSupport::QelTest { };

// Nothing is written to the pair and the budget is ten minutes, so a quick end can come only from
// the interruption. The interrupt may arrive before or during the wait; both must end in the
// exception.
TEST_F(TimedIOInterruptionTest, AWaitCanBeInterrupted) {
	FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
	std::atomic<bool> interrupted(false);
	qel::thread waiter([&]() {
		try {
			unsigned long long timeout = 600000000;
			waitUntilReadable(p[1], &timeout);
		} catch (const qel::thread_interrupted &) {
			interrupted = true;
		}
	});
	waiter.interrupt_and_join();
	EXPECT_TRUE(interrupted);
}

// Reaching the end early is not an error: 4 of the 10 bytes asked for arrive, and the short count
// reports it.
TEST_F(TimedIOTest, ReadExactStopsAtEndOfStream) {
	writeExact(pair[0], "abcd");
	pair[0].close();
	char buf[10];
	EXPECT_EQ(4u, readExact(pair[1], buf, 10));
	EXPECT_EQ("abcd", std::string(buf, 4));
}

TEST_F(TimedIOTest, TimeoutTexts) {
	char buf[1];
	unsigned long long timeout = 10000;
	try {
		readExact(pair[1], buf, 1, &timeout);
		FAIL() << "TimeoutException expected";
	} catch (const TimeoutException &e) {
		EXPECT_STREQ("Cannot read enough data within the specified timeout", e.what());
	}
	EXPECT_EQ(0u, timeout);

	// Writing can time out only when the socket takes no more bytes.
	fillSendBuffer();
	std::string more(4096, 'm');
	StaticString pieces[] = { more };
	timeout = 10000;
	try {
		writeExact(pair[0], more, &timeout);
		FAIL() << "TimeoutException expected";
	} catch (const TimeoutException &e) {
		EXPECT_STREQ("Cannot write enough data within the specified timeout", e.what());
	}
	// The failed write above used up the budget, so it is set anew.
	timeout = 10000;
	EXPECT_THROW(gatheredWrite(pair[0], pieces, 1, &timeout), TimeoutException);
}

TEST_F(TimedIOTest, ReadAndWriteFailures) {
	char buf[1];
	try {
		// Descriptor -1 makes read() itself fail with EBADF, which must reach the caller as the
		// exception's code.
		readExact(-1, buf, 1);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("read() failed", e.brief());
		EXPECT_EQ(EBADF, e.code());
	}
	try {
		writeExact(-1, "x");
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("write() failed", e.brief());
	}
}

TEST_F(TimedIOTest, GatheredWriteSkipsEmptyPieces) {
	useWritevStub(1000);
	StaticString empties[] = { "", "" };
	gatheredWrite(pair[0], empties, 2);
	// With nothing but empty pieces, writev must not be called at all.
	EXPECT_TRUE(WritevStub::iovcnts.empty());

	StaticString pieces[] = { "ab", "", "cd" };
	unsigned long long timeout = 1000000;
	gatheredWrite(pair[0], pieces, 3, &timeout);
	// Three pieces, one of them empty, reach writev as two entries in a single call.
	EXPECT_EQ(std::vector<int> { 2 }, WritevStub::iovcnts);
	EXPECT_EQ("abcd", receivedAfterClose());
}

// The 1500 texts hold 10*2 + 90*3 + 900*4 + 500*5 = 6390 bytes. At one byte per call that makes
// 6390 calls, each resuming at the right offset inside the right piece.
TEST_F(TimedIOTest, GatheredWriteSurvivesOneBytePartialWrites) {
	// More than 8 pieces (the heap vector) and more than one writev's worth
	// of entries.
	std::vector<std::string> texts;
	for (int i = 0; i < 1500; i++) {
		texts.push_back(std::to_string(i) + ",");
	}
	std::vector<StaticString> pieces(texts.begin(), texts.end());
	std::string expected;
	for (const std::string &t : texts) {
		expected += t;
	}

	// Read concurrently: thousands of one-byte writes exceed what a socket
	// buffers.
	std::string received;
	std::thread reader([&]() {
		received = readAll(pair[1], 10 * 1024 * 1024).first;
	});
	useWritevStub(1);
	gatheredWrite(pair[0], pieces.data(), pieces.size());
	// The reader returns only at the end of the stream, so the close must come before the join.
	pair[0].close();
	reader.join();
	EXPECT_EQ(expected.size(), WritevStub::iovcnts.size());
	// Linux refuses a writev with more than 1024 entries, so the 1500 pieces have to be passed in
	// portions.
	for (int n : WritevStub::iovcnts) {
		EXPECT_LE(n, 1024);
	}
	EXPECT_EQ(expected, received);
}

TEST_F(TimedIOTest, GatheredWriteFailure) {
	useWritevStub(0, EPIPE);
	StaticString pieces[] = { "x" };
	try {
		gatheredWrite(pair[0], pieces, 1);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Unable to write all data", e.brief());
		EXPECT_EQ(EPIPE, e.code());
	}
}

// The string holds bytes still owed from earlier calls. They go out before the new pieces, and the
// returned count includes them.
TEST_F(TimedIOTest, NonBlockingGatheredWriteKeepsWhatWasNotWritten) {
	std::string rest;
	StaticString nothing[] = { "" };
	// Preset to an error, so that the 0 below shows that the call clears errno.
	errno = EINVAL;
	EXPECT_EQ(0, gatheredWrite(pair[0], nothing, 1, rest));
	EXPECT_EQ(0, errno);

	// A full descriptor: everything goes to the rest buffer.
	useWritevStub(0, EAGAIN);
	StaticString first[] = { "ab", "", "cd" };
	// A full descriptor is told from a failure by the result: 0 with errno EAGAIN here, -1 below.
	EXPECT_EQ(0, gatheredWrite(pair[0], first, 3, rest));
	EXPECT_EQ(EAGAIN, errno);
	EXPECT_EQ("abcd", rest);

	// Other failures touch nothing.
	useWritevStub(0, EPIPE);
	EXPECT_EQ(-1, gatheredWrite(pair[0], first, 3, rest));
	EXPECT_EQ(EPIPE, errno);
	EXPECT_EQ("abcd", rest);

	// Partly inside the rest buffer: the new pieces queue behind it.
	useWritevStub(3);
	StaticString second[] = { "ef" };
	// Of "abcd" plus "ef" the first 3 bytes go out, leaving "d" followed by "ef".
	EXPECT_EQ(3, gatheredWrite(pair[0], second, 1, rest));
	EXPECT_EQ("def", rest);

	// Past the rest buffer: only the unwritten tail of the pieces stays.
	useWritevStub(5);
	StaticString third[] = { "gh", "ijk" };
	// "def" and "gh" make up the 5 bytes, so the old rest is used up and "ijk" takes its place.
	EXPECT_EQ(5, gatheredWrite(pair[0], third, 2, rest));
	EXPECT_EQ("ijk", rest);

	useWritevStub(100);
	// Without new pieces the call just flushes the rest.
	EXPECT_EQ(3, gatheredWrite(pair[0], nullptr, 0, rest));
	EXPECT_EQ("", rest);
	EXPECT_EQ("abcdefghijk", receivedAfterClose());
}

TEST_F(TimedIOTest, NonBlockingGatheredWriteOnAFullSocket) {
	fillSendBuffer();
	// Must follow fillSendBuffer(), which leaves the descriptor blocking; the write would
	// otherwise hang.
	setNonBlocking(pair[0]);
	std::string rest;
	StaticString pieces[] = { "12", "34" };
	EXPECT_EQ(0, gatheredWrite(pair[0], pieces, 2, rest));
	EXPECT_EQ(EAGAIN, errno);
	EXPECT_EQ("1234", rest);
}

// F_SETFL replaces all status flags at once, so O_APPEND serves as the witness that the old ones
// are read and kept.
TEST_F(TimedIOTest, BlockingModeKeepsOtherFlags) {
	TestSupport::TempDir dir;
	FileDescriptor fd(open(dir.file("f").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600),
		__FILE__, __LINE__);
	setNonBlocking(fd);
	EXPECT_EQ(O_APPEND | O_NONBLOCK, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));
	setBlocking(fd);
	EXPECT_EQ(O_APPEND, fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK));

	try {
		setNonBlocking(-1);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Cannot set socket to non-blocking mode: cannot get socket flags", e.brief());
	}
}

TEST_F(TimedIOTest, ReadAllStopsAtTheLimitOrTheEnd) {
	writeExact(pair[0], "01234567890123456789");
	// The flag says whether the end was reached: with 20 bytes pending and a limit of 10 it is
	// false, with 5 bytes and a closed writer it is true.
	std::pair<std::string, bool> result = readAll(pair[1], 10);
	EXPECT_EQ("0123456789", result.first);
	EXPECT_FALSE(result.second);

	FileDescriptorPair p = createUnixSocketPair(__FILE__, __LINE__);
	writeExact(p[0], "abcde");
	p[0].close();
	result = readAll(p[1], 10);
	EXPECT_EQ("abcde", result.first);
	EXPECT_TRUE(result.second);
}

TEST_F(TimedIOTest, ReadAllTreatsAConnectionResetAsTheEnd) {
	// Closing a Unix socket with unread input resets its peer.
	writeExact(pair[1], "unread");
	writeExact(pair[0], "sent");
	pair[0].close();
	// The bytes sent before the reset must still be delivered, and the reset then counts as the
	// end. Other read errors, like the one below, still throw.
	std::pair<std::string, bool> result = readAll(pair[1], 100);
	EXPECT_EQ("sent", result.first);
	EXPECT_TRUE(result.second);

	try {
		readAll(-1, 10);
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Cannot read from file descriptor", e.brief());
	}
}
