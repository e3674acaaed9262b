/*
 * Tests a background event loop by starting its thread, running callbacks on it and stopping or
 * destroying it. Callbacks passed to runSync() finish before the call returns, so the tests can
 * use plain locals for their results. Thread backtraces show which threads exist, and a libuv file
 * write shows where completions run.
 */
#include <gtest/gtest.h>
#include <BackgroundEventLoop.h>
#include <SafeLibev.h>
#include <qel/thread.h>
#include <TestSupport.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace {

class BackgroundEventLoopTest: public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		// The threading library is set up once per process; the check skips this when something
		// else has already done it.
		if (qel::global_context == nullptr) {
			qel::initialize();
			qel::setup_syscall_interruption_support();
		}
	}
};

bool
contains(const std::string &haystack, const std::string &needle) {
	return haystack.find(needle) != std::string::npos;
}

TEST_F(BackgroundEventLoopTest, RunsItsThreadsAndStopsTwiceHarmlessly) {
	BackgroundEventLoop bg(true, true);
	EXPECT_FALSE(bg.isStarted());
	bg.stop();   // never started: returns at once

	std::atomic<bool> ranEarly(false);
	// Queued before the loop runs. It must have been carried out by the time the later runSync()
	// returns.
	bg.safe->runLater([&]() { ranEarly = true; });
	bg.start("BgLoopTest", 0);
	EXPECT_TRUE(bg.isStarted());

	bool onLoopThread = false;
	bg.safe->runSync([&]() { onLoopThread = bg.safe->onEventLoopThread(); });
	EXPECT_TRUE(onLoopThread);
	EXPECT_TRUE(ranEarly);
	EXPECT_FALSE(bg.safe->onEventLoopThread());

	std::string backtraces = qel::thread::all_backtraces();
	EXPECT_TRUE(contains(backtraces, "Thread 'BgLoopTest' (")) << backtraces;
	EXPECT_TRUE(contains(backtraces, "Thread 'BgLoopTest: libuv poller' (")) << backtraces;

	auto begin = std::chrono::steady_clock::now();
	bg.stop();
	bg.stop();
	EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
	EXPECT_FALSE(bg.isStarted());
	EXPECT_FALSE(contains(qel::thread::all_backtraces(), "BgLoopTest"));
}

TEST_F(BackgroundEventLoopTest, WithoutLibuvThereIsOneThread) {
	BackgroundEventLoop bg(false, false);
	EXPECT_EQ(nullptr, bg.libuvLoop);
	EXPECT_EQ(EVBACKEND_POLL, (int) ev_backend(bg.loop));
	bg.start("BgNoLibuv", 0);
	bool ran = false;
	bg.safe->runSync([&]() { ran = true; });
	EXPECT_TRUE(ran);
	std::string backtraces = qel::thread::all_backtraces();
	EXPECT_TRUE(contains(backtraces, "Thread 'BgNoLibuv' (")) << backtraces;
	EXPECT_FALSE(contains(backtraces, "BgNoLibuv: libuv poller"));
}

// Shared by the test and the completion callback, which finds it through req.data. It has to stay
// in place until done is set.
struct WriteRequest {
	uv_fs_t req;
	uv_buf_t buf;
	BackgroundEventLoop *bg;
	std::atomic<bool> done;
	std::atomic<bool> onLoopThread;
	ssize_t result;
};

void
onWritten(uv_fs_t *req) {
	WriteRequest *w = static_cast<WriteRequest *>(req->data);
	w->result = req->result;
	w->onLoopThread = w->bg->safe->onEventLoopThread();
	uv_fs_req_cleanup(req);
	// Set last: the waiting test reads the other fields as soon as it sees this.
	w->done = true;
}

TEST_F(BackgroundEventLoopTest, LibuvCompletionsRunOnTheLoopThread) {
	TestSupport::TempDir dir;
	std::string path = dir.file("out");
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_NE(-1, fd);

	BackgroundEventLoop bg(true, true);
	ASSERT_NE(nullptr, bg.libuvLoop);
	bg.start("BgLibuvWrite", 0);

	char data[] = "hello";
	WriteRequest w;
	w.bg = &bg;
	w.done = false;
	w.onLoopThread = false;
	w.req.data = &w;
	w.buf = uv_buf_init(data, 5);
	int submitted = -1;
	// libuv loops are not thread-safe, so the write is submitted from the loop's own thread.
	bg.safe->runSync([&]() {
		submitted = uv_fs_write(bg.libuvLoop, &w.req, fd, &w.buf, 1, 0, onWritten);
	});
	ASSERT_EQ(0, submitted);
	// Each empty call waits for one trip through the loop thread, which avoids a pure busy loop.
	while (!w.done) {
		bg.safe->runSync([]() { });
	}
	EXPECT_TRUE(w.onLoopThread);
	EXPECT_EQ(5, w.result);
	bg.stop();
	close(fd);
	EXPECT_EQ("hello", TestSupport::readFile(path));
}

TEST_F(BackgroundEventLoopTest, DestructionClosesHandlesLeftOpen) {
	// A handle somebody forgot to close must not make destruction hang.
	BackgroundEventLoop *bg = new BackgroundEventLoop(true, true);
	bg->start("BgLeftOpen", 0);
	uv_timer_t *timer = new uv_timer_t;
	bg->safe->runSync([&]() {
		uv_timer_init(bg->libuvLoop, timer);
		// Due after 1000 seconds, so the timer is still active when the loop is destroyed.
		uv_timer_start(timer, [](uv_timer_t *) { }, 1000000, 0);
	});
	// The loop goes first, because libuv needs the handle's memory until closing it is complete.
	delete bg;
	delete timer;
}

} // namespace
