// The background output capturer, fed by real child processes: how chunks
// are logged, the end-of-output callback, a non-blocking descriptor, a
// prompt stop, and the bound on what it keeps.
#include "HandshakeFixture.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Core/SpawningKit/Handshake/BackgroundIOCapturer.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

// Handles one child at a time: startWriter() stores its pid in `child`, and reapWriter() waits for
// it and resets the field. A test that starts several must reap each before starting the next, or
// the earlier pid is lost.
class CapturerTest: public HandshakeFixture {
protected:
	pid_t child;

	CapturerTest(): child(-1) { }

	// Starts /bin/sh -c `script` with its output into a pipe; returns the
	// read end.
	FileDescriptor startWriter(const string &script) {
		int fds[2];
		EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
		child = fork();
		if (child == 0) {
			// dup2() leaves close-on-exec off on descriptor 1, so the shell keeps this copy while
			// both original pipe ends close at exec.
			dup2(fds[1], 1);
			execl("/bin/sh", "/bin/sh", "-c", script.c_str(), (char *) nullptr);
			// _exit() keeps the forked copy of the test program from running exit handlers or
			// flushing inherited stdio buffers.
			_exit(127);
		}
		// While the parent held a write end, the pipe would never report end of file, even after
		// the child had exited.
		close(fds[1]);
		return FileDescriptor(fds[0], __FILE__, __LINE__);
	}

	void reapWriter(bool kill = false) {
		// The check also guards kill(), for which a pid of -1 means every process that the user
		// may signal.
		if (child > 0) {
			if (kill) {
				::kill(child, SIGKILL);
			}
			waitpid(child, nullptr, 0);
			child = -1;
		}
	}

	static void waitUntilStopped(const BackgroundIOCapturer &capturer) {
		// At most 1000 waits of 10 ms, about ten seconds, so a stuck capturer fails the test
		// instead of hanging it.
		for (int i = 0; i < 1000 && !capturer.isStopped(); i++) {
			usleep(10000);
		}
		ASSERT_TRUE(capturer.isStopped());
	}

	// The messages logged as this child's output, in order.
	vector<string> loggedLines(pid_t pid) const {
		vector<string> result;
		string marker = "App " + toString(pid) + " output: ";
		string log = logSinceStart();
		size_t pos = 0;
		while ((pos = log.find(marker, pos)) != string::npos) {
			size_t end = log.find('\n', pos);
			// For pid 7 the marker "App 7 output: " has 14 characters. In "App 7 output: a" the
			// newline is 15 after `pos`, which leaves 15 - 14 = 1 character, "a".
			result.push_back(log.substr(pos + marker.size(), end - pos - marker.size()));
			pos = end;
		}
		return result;
	}
};

TEST_F(CapturerTest, ChunksAreLoggedLineByLine) {
	struct Case {
		const char *name;
		const char *printfArg;
		string data;
		vector<string> lines;
	} cases[] = {
		{ "two lines", "a\\nb\\n", "a\nb\n", { "a", "b" } },
		{ "empty line between", "a\\n\\nb", "a\n\nb", { "a", "b" } },
		{ "a single newline", "\\n", "\n", { } },
		{ "no newline at all", "last words", "last words", { "last words" } },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		FileDescriptor fd = startWriter(string("printf '") + c.printfArg + "'");
		// Kept because reapWriter() resets `child` before the log is searched for this pid.
		pid_t pid = child;
		BackgroundIOCapturer capturer(fd, pid, "handshake-test", "", 0, 0);
		capturer.start();
		waitUntilStopped(capturer);
		capturer.stop();
		reapWriter();
		// The data is kept byte for byte, but empty lines are not logged: "a\n\nb" stays whole
		// here and gives only "a" and "b" in the log.
		EXPECT_EQ(c.data, capturer.getData());
		EXPECT_EQ(c.lines, loggedLines(pid));
	}
}

TEST_F(CapturerTest, EndOfOutputCallsTheCallbackOnce) {
	FileDescriptor fd = startWriter("echo hello");
	std::atomic<int> calls(0);
	{
		// The inner scope destroys the capturer before the calls are counted, so a second call
		// made during destruction would show up.
		BackgroundIOCapturer capturer(fd, child, "handshake-test", "", 0, 0,
			"output", "initial;");
		capturer.setEndReachedCallback([&calls]() { calls++; });
		capturer.start();
		waitUntilStopped(capturer);
		EXPECT_EQ("initial;hello\n", capturer.getData());
	}
	reapWriter();
	EXPECT_EQ(1, calls.load());
}

TEST_F(CapturerTest, NonBlockingDescriptorIsWaitedOn) {
	// The delay makes the reader meet an empty pipe first. Without blocking, that read fails with
	// EAGAIN, which must not be taken for the end of output, or "late" would be lost.
	FileDescriptor fd = startWriter("sleep 0.2; echo late");
	ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
	BackgroundIOCapturer capturer(fd, child, "handshake-test", "", 0, 0);
	capturer.start();
	waitUntilStopped(capturer);
	capturer.stop();
	reapWriter();
	EXPECT_EQ("late\n", capturer.getData());
}

TEST_F(CapturerTest, StopReturnsPromptlyWhileTheProcessIsSilent) {
	for (bool nonBlocking: { false, true }) {
		SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
		// With exec the shell becomes the sleep itself, so `child` is the process that holds the
		// pipe and the later SIGKILL reaches it.
		FileDescriptor fd = startWriter("exec sleep 30");
		if (nonBlocking) {
			ASSERT_EQ(0, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK));
		}
		std::atomic<int> calls(0);
		BackgroundIOCapturer capturer(fd, child, "handshake-test", "", 0, 0,
			"output", "before start");
		capturer.setEndReachedCallback([&calls]() { calls++; });
		capturer.start();
		usleep(20000);
		capturer.stop();
		// The second call checks that stopping twice is allowed.
		capturer.stop();
		// isStopped() tells that the end of output was reached, not that stop() was called. The
		// pipe is still open here, so it stays false and the callback is not called.
		EXPECT_FALSE(capturer.isStopped());
		EXPECT_EQ("before start", capturer.getData());
		EXPECT_EQ(0, calls.load());
		reapWriter(true);
	}
}

TEST_F(CapturerTest, TenMebibytesStayWithinTheBoundAndEveryLineIsLogged) {
	const size_t total = 10 * 1024 * 1024;
	// Long lines keep the number of log lines (and the test's time) modest.
	string text;
	while (text.size() < 1000) {
		text.append("0123456789abcdefghijklmnopqrstuvwxyz");
	}
	// `text` has 28 * 36 = 1008 characters, so a line has 1009 bytes. 10485760 bytes hold 10392
	// whole lines and 232 bytes of another, so the output ends in mid-line; `all` is cut the same
	// way below.
	FileDescriptor fd = startWriter("yes " + text + " | head -c " + toString(total));
	pid_t pid = child;
	BackgroundIOCapturer capturer(fd, pid, "handshake-test", "", 0, 0);
	capturer.start();
	waitUntilStopped(capturer);
	capturer.stop();
	reapWriter();

	string line = text + "\n";
	string all;
	while (all.size() < total) {
		all.append(line);
	}
	all.resize(total);

	string marker = BackgroundIOCapturer::droppedBytesMarker(
		total - BackgroundIOCapturer::MAX_KEPT_BYTES);
	string data = capturer.getData();
	// The marker comes on top of the bound and stands in front, because the oldest bytes are the
	// ones dropped.
	EXPECT_EQ(marker.size() + BackgroundIOCapturer::MAX_KEPT_BYTES, data.size());
	EXPECT_TRUE(startsWith(data, marker)) << data.substr(0, 100);
	// Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
	EXPECT_TRUE(data.substr(marker.size()) == all.substr(total - BackgroundIOCapturer::MAX_KEPT_BYTES));

	// Every byte but the newlines was logged, in order (lines may be split
	// where reads ended).
	string logged;
	for (const string &piece: loggedLines(pid)) {
		logged.append(piece);
	}
	string expected = replaceAll(all, "\n", "");
	EXPECT_EQ(expected.size(), logged.size());
	EXPECT_TRUE(expected == logged);
}

} // anonymous namespace
