// The application output pipe watcher: line splitting, the line-length
// setting, the rules for a log file opened as root, the wait for every
// watcher's end, and the hand-off of a spawned process's output from the
// handshake's capturer to the watcher.
#include "DirectFixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <Core/SpawningKit/PipeWatcher.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;

namespace DirectTest {

class PipeWatcherTest: public DirectFixture {
protected:
	// Starts a watcher on a new pipe; returns the write end.
	int watch(const string &logFile, weak_ptr<PipeWatcher> &watcher,
		const string &user = TEST_USER)
	{
		int fds[2];
		EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
		PipeWatcherPtr w = make_shared<PipeWatcher>(
			FileDescriptor(fds[0], __FILE__, __LINE__), "output", "pipe-watcher-test",
			string(), 4242, user);
		if (!logFile.empty()) {
			w->setLogFile(logFile);
		}
		w->initialize();
		w->start();
		watcher = w;
		return fds[1];
	}

	// Closes the write end and waits for the watcher's thread to end.
	void finish(int writeEnd, weak_ptr<PipeWatcher> &watcher) {
		close(writeEnd);
		EXPECT_TRUE(waitUntil([&]() { return watcher.expired(); }, 3000))
			<< "the watcher thread did not end";
	}

	string ownedFile(const string &name, uid_t uid) {
		string path = scratch->file(name);
		TestSupport::writeFile(path, "");
		chown(path.c_str(), uid, -1);
		return path;
	}
};

TEST_F(PipeWatcherTest, LineLengthSetting) {
	struct Case {
		const char *value;
		size_t expected;
	} cases[] = {
		{ nullptr, 8192 }, { "", 8192 }, { "16", 16 }, { "1", 1 },
		{ "1048576", 1048576 }, { "1048577", 8192 }, { "0", 8192 },
		{ "-5", 8192 }, { "abc", 8192 }, { "12x", 8192 }, { " 16", 8192 },
		{ "99999999999999999999999", 8192 },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.expected, PipeWatcher::lineLengthLimit(c.value))
			<< (c.value == nullptr ? "(unset)" : c.value);
	}
}

TEST_F(PipeWatcherTest, LinesToALogFile) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string path = ownedFile("app.log", testUid);
	weak_ptr<PipeWatcher> watcher;
	int writeEnd = watch(path, watcher);
	ASSERT_EQ(5, write(writeEnd, "a\n\nb\n", 5));
	EXPECT_TRUE(waitUntil([&]() { return TestSupport::readFile(path) == "a\n\nb\n"; },
		2000)) << TestSupport::readFile(path);
	ASSERT_EQ(4, write(writeEnd, "tail", 4));
	finish(writeEnd, watcher);
	EXPECT_EQ("a\n\nb\ntail\n", TestSupport::readFile(path));

	// Lines longer than the setting are cut at it.
	setenv("CORVANE_MAX_LOG_LINE_LENGTH_BYTES", "16", 1);
	string cut = ownedFile("cut.log", testUid);
	int fds[2];
	ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
	string line(40, 'x');
	ASSERT_EQ(40, write(fds[1], line.data(), 40));
	PipeWatcherPtr w = make_shared<PipeWatcher>(FileDescriptor(fds[0], __FILE__, __LINE__),
		"output", "pipe-watcher-test", string(), 4242, TEST_USER);
	w->setLogFile(cut);
	w->initialize();
	unsetenv("CORVANE_MAX_LOG_LINE_LENGTH_BYTES");
	w->start();
	watcher = w;
	w.reset();
	finish(fds[1], watcher);
	EXPECT_EQ(string(16, 'x') + "\n" + string(16, 'x') + "\n" + string(8, 'x') + "\n",
		TestSupport::readFile(cut));
}

// The agent's end waits for the watchers of the processes that just ended:
// not while a pipe is open, and once it returns every thread has forwarded
// its last lines and let go of its watcher.
TEST_F(PipeWatcherTest, WaitingForAllThreadsCoversTheirLastLines) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string path = ownedFile("last.log", testUid);
	weak_ptr<PipeWatcher> watcher;
	int writeEnd = watch(path, watcher);
	EXPECT_FALSE(PipeWatcher::waitForAllThreads(100));

	// Within one read (and one atomic pipe write), which the watcher never
	// splits.
	string lines;
	for (int i = 0; i < 300; i++) {
		lines += "line " + toString(i) + "\n";
	}
	ASSERT_EQ((ssize_t) lines.size(), write(writeEnd, lines.data(), lines.size()));
	close(writeEnd);
	EXPECT_TRUE(PipeWatcher::waitForAllThreads(5000));
	EXPECT_TRUE(watcher.expired());
	EXPECT_EQ(lines, TestSupport::readFile(path));
}

TEST_F(PipeWatcherTest, RefusedLogFilesSendTheOutputToTheAgentLog) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	string target = ownedFile("target.log", testUid);
	string link = scratch->file("link.log");
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
	string hardLinked = ownedFile("hard.log", testUid);
	ASSERT_EQ(0, ::link(hardLinked.c_str(), scratch->file("hard2.log").c_str()));
	string rootOwned = ownedFile("root.log", 0);
	string missing = scratch->file("missing.log");
	string fifo = scratch->file("fifo.log");
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
	chown(fifo.c_str(), testUid, -1);

	for (const string &path: { link, hardLinked, rootOwned, missing, fifo }) {
		SCOPED_TRACE(path);
		string marker = "refused-" + extractBaseName(path);
		weak_ptr<PipeWatcher> watcher;
		int writeEnd = watch(path, watcher);
		string data = marker + "\n";
		ASSERT_EQ((ssize_t) data.size(), write(writeEnd, data.data(), data.size()));
		EXPECT_TRUE(waitUntil([&]() {
			return logSinceStart().find("App 4242 output: " + marker) != string::npos;
		}, 2000)) << "the output did not reach the agent's log";
		EXPECT_NE(string::npos, logSinceStart().find("Cannot open log file " + path));
		finish(writeEnd, watcher);
	}
	EXPECT_EQ("", TestSupport::readFile(target));
	EXPECT_EQ("", TestSupport::readFile(hardLinked));
	EXPECT_EQ("", TestSupport::readFile(rootOwned));
	struct stat buf;
	EXPECT_EQ(-1, lstat(missing.c_str(), &buf)) << "root created the log file";
	// Without the LVE library there is no CageFS to enter or warn about.
	EXPECT_EQ(string::npos, logSinceStart().find("cagefs"));
}

TEST_F(PipeWatcherTest, AnUnopenableLogFileStillDrainsThePipe) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	weak_ptr<PipeWatcher> watcher;
	int writeEnd = watch(scratch->file("no-such-dir/app.log"), watcher);
	string line(99, 'y');
	line += '\n';
	string megabyte;
	while (megabyte.size() < 1000000) {
		megabyte += line;
	}
	// Blocking writes: they complete only while the watcher reads.
	size_t written = 0;
	while (written < megabyte.size()) {
		ssize_t n = write(writeEnd, megabyte.data() + written, megabyte.size() - written);
		ASSERT_GT(n, 0);
		written += n;
	}
	finish(writeEnd, watcher);
}

TEST_F(PipeWatcherTest, OutputAcrossTheHandOffIsLoggedOnce) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	// Prints while it loads and on after the handshake.
	string root = makeAppRoot("", { { "corvane_wsgi.py",
		"import sys, threading, time\n"
		"def tick():\n"
		"    for i in range(300):\n"
		"        print('tick %d' % i, flush=True)\n"
		"        time.sleep(0.002)\n"
		"threading.Thread(target=tick, daemon=True).start()\n"
		"time.sleep(0.05)\n"
		"def application(environ, start_response):\n"
		"    start_response('200 OK', [('Content-Length', '0')])\n"
		"    return [b'']\n" } });
	Result result = spawn(options("python", root));
	PipeWatcherPtr w = make_shared<PipeWatcher>(result.stdoutAndErrFd, "output",
		root, string(), result.pid, TEST_USER);
	w->initialize();
	w->start();
	weak_ptr<PipeWatcher> watcher = w;
	w.reset();
	string prefix = "App " + toString(result.pid) + " output: tick ";
	EXPECT_TRUE(waitUntil([&]() {
		return logSinceStart().find(prefix + "299\n") != string::npos;
	}, 5000));
	string log = logSinceStart();
	for (int i = 0; i < 300; i++) {
		string line = prefix + toString(i) + "\n";
		string::size_type first = log.find(line);
		EXPECT_NE(string::npos, first) << "tick " << i << " lost";
		if (first != string::npos) {
			EXPECT_EQ(string::npos, log.find(line, first + 1)) << "tick " << i << " twice";
		}
	}
	EXPECT_TRUE(closeStdinAndWaitForExit(result, 1000));
	EXPECT_TRUE(waitUntil([&]() { return watcher.expired(); }, 3000));
}

} // namespace DirectTest
