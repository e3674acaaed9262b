#include <gtest/gtest.h>
#include <SafeLibev.h>
#include <Exceptions.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <boost/bind/bind.hpp>

namespace {

class SafeLibevTest: public ::testing::Test {
protected:
	std::unique_ptr<SafeLibev> safe;
	std::thread loopThread;

	void SetUp() override {
		struct ev_loop *loop = ev_loop_new(EVFLAG_AUTO);
		ASSERT_NE(nullptr, loop);
		safe.reset(new SafeLibev(loop));
	}

	void TearDown() override {
		stopLoop();
		safe.reset();
	}

	void startLoop() {
		SafeLibev *s = safe.get();
		loopThread = std::thread([s]() {
			s->setCurrentThread();
			ev_run(s->getLoop(), 0);
		});
	}

	void stopLoop() {
		if (loopThread.joinable()) {
			struct ev_loop *loop = safe->getLoop();
			safe->runLater([loop]() { ev_break(loop, EVBREAK_ALL); });
			loopThread.join();
		}
	}
};

TEST_F(SafeLibevTest, CommandIdsStartAtOneAndQueuedCommandsCanBeCanceled) {
	std::vector<int> ran;
	EXPECT_EQ(1u, safe->runLater([&]() { ran.push_back(1); }));
	unsigned int second = safe->runLater([&]() { ran.push_back(2); });
	EXPECT_EQ(2u, second);
	EXPECT_EQ(3u, safe->runLater([&]() { ran.push_back(3); }));
	EXPECT_TRUE(safe->cancelCommand(second));
	EXPECT_FALSE(safe->cancelCommand(0));
	EXPECT_FALSE(safe->cancelCommand(99));

	// Queued before the loop runs; they run, in order, once it does.
	startLoop();
	safe->runSync([]() { });
	EXPECT_EQ((std::vector<int> { 1, 3 }), ran);
	EXPECT_FALSE(safe->cancelCommand(1));
	// runSync consumed an id too.
	EXPECT_EQ(5u, safe->runLater([]() { }));
}

TEST_F(SafeLibevTest, ACommandCancelsALaterOneOfTheSameBatch) {
	// Queued before the loop runs, so all three run in one batch: the first
	// may still cancel the third (as when it frees the third's owner).
	std::vector<int> ran;
	unsigned int third = 0;
	safe->runLater([&]() {
		ran.push_back(1);
		EXPECT_TRUE(safe->cancelCommand(third));
	});
	unsigned int second = safe->runLater([&]() { ran.push_back(2); });
	third = safe->runLater([&]() { ran.push_back(3); });
	startLoop();
	safe->runSync([]() { });
	EXPECT_EQ((std::vector<int> { 1, 2 }), ran);
	// A command that already ran cannot be cancelled any more.
	EXPECT_FALSE(safe->cancelCommand(second));
}

TEST_F(SafeLibevTest, CommandsOfOneThreadRunInOrderOnTheLoopThread) {
	startLoop();
	std::vector<int> order;
	std::atomic<int> wrongThread(0);
	SafeLibev *s = safe.get();
	for (int i = 0; i < 100; i++) {
		safe->runLater([&, i, s]() {
			if (!s->onEventLoopThread()) {
				wrongThread++;
			}
			order.push_back(i);
		});
	}
	safe->runSync([]() { });
	ASSERT_EQ(100u, order.size());
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(i, order[i]);
	}
	EXPECT_EQ(0, wrongThread.load());
}

TEST_F(SafeLibevTest, RunSyncReturnsAfterItsCallbackRan) {
	startLoop();
	bool ran = false;
	bool onLoopThread = false;
	SafeLibev *s = safe.get();
	safe->runSync([&]() {
		onLoopThread = s->onEventLoopThread();
		// A callback may queue more work.
		s->runLater([]() { });
		ran = true;
	});
	EXPECT_TRUE(ran);
	EXPECT_TRUE(onLoopThread);
}

TEST_F(SafeLibevTest, RunSyncFailsWhenTheLoopGoesWithTheCommandQueued) {
	std::atomic<bool> threw(false), ran(false);
	SafeLibev *s = safe.get();
	std::thread caller([&]() {
		try {
			s->runSync([&]() { ran = true; });
		} catch (const RuntimeException &) {
			threw = true;
		}
	});
	// The loop never runs; wait until the command (id 1) is queued. Canceling
	// it does not release the caller: the command stays queued until the
	// object goes.
	while (!safe->cancelCommand(1)) {
		std::this_thread::yield();
	}
	safe.reset();
	caller.join();
	EXPECT_TRUE(threw);
	EXPECT_FALSE(ran);
}

TEST_F(SafeLibevTest, RunAfterRunsOnTheLoopThread) {
	startLoop();
	std::atomic<bool> ran(false);
	SafeLibev *s = safe.get();
	safe->runSync([&, s]() {
		s->runAfter(0, [&, s]() { ran = s->onEventLoopThread(); });
	});
	while (!ran) {
		safe->runSync([]() { });
	}
}

TEST_F(SafeLibevTest, OnEventLoopThread) {
	// Before the loop thread claims it, the constructing thread counts.
	EXPECT_TRUE(safe->onEventLoopThread());
	bool elsewhere = true;
	std::thread([&]() { elsewhere = safe->onEventLoopThread(); }).join();
	EXPECT_FALSE(elsewhere);

	startLoop();
	safe->runSync([]() { });
	EXPECT_FALSE(safe->onEventLoopThread());

	// A thread that runs another loop is not this loop's thread.
	struct ev_loop *otherLoop = ev_loop_new(EVFLAG_AUTO);
	SafeLibev other(otherLoop);
	bool otherSeesThis = true;
	std::thread([&]() {
		other.setCurrentThread();
		otherSeesThis = safe->onEventLoopThread();
	}).join();
	EXPECT_FALSE(otherSeesThis);
}

} // namespace
