// The busy share of an event loop and the board that places connections by
// it: driven through the meters' wait seams with chosen times, and one
// meter on a real loop.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <vector>
#include <BackgroundEventLoop.h>
#include <SafeLibev.h>
#include <TestSupport.h>
#include <ServerKit/LoopBusyMeter.h>
#include <ServerKit/ThreadLoadBoard.h>
#include <SystemTools/SystemTime.h>

using namespace ServerKit;

namespace {

const boost::uint64_t WINDOW = LoopBusyMeter::WINDOW_USEC;

// Lets `meter` go through one full window in which it waited `waitedUsec`,
// starting at `start`; it is not waiting afterwards. Returns the window's
// end.
boost::uint64_t
runWindow(LoopBusyMeter &meter, boost::uint64_t start, boost::uint64_t waitedUsec) {
	meter.waitBegins(start);
	meter.waitEnds(start + waitedUsec);
	meter.waitBegins(start + WINDOW);
	meter.waitEnds(start + WINDOW);
	return start + WINDOW;
}

// The time of the seams' waits in the board's tests: later with every
// window.
boost::uint64_t fakeClock = SystemTime::getMonotonicUsec();

// A meter whose last window was `share` thousandths busy.
void
setShare(LoopBusyMeter &meter, unsigned int share) {
	fakeClock = runWindow(meter, fakeClock, WINDOW * (LoopBusyMeter::FULL - share)
		/ LoopBusyMeter::FULL);
}

TEST(LoopBusyMeterTest, PublishesTheShareOfEachFullWindowSpentOutsideWaits) {
	struct Case {
		const char *what;
		boost::uint64_t waited;
		unsigned int share;
	} cases[] = {
		{"never waited", 0, 1000},
		{"waited a quarter", WINDOW / 4, 750},
		{"waited all the time", WINDOW, 0},
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.what);
		LoopBusyMeter meter;
		boost::uint64_t start = SystemTime::getMonotonicUsec();
		runWindow(meter, start, c.waited);
		EXPECT_EQ(c.share, meter.busyShare(start + WINDOW));
		EXPECT_EQ(1u, meter.windowsFinished());
	}
}

TEST(LoopBusyMeterTest, AWindowIsPublishedOnlyWhenFullAndALongWaitReadsAsIdle) {
	LoopBusyMeter meter;
	boost::uint64_t start = SystemTime::getMonotonicUsec();
	boost::uint64_t end = runWindow(meter, start, 0);
	ASSERT_EQ(1000u, meter.busyShare(end));

	// Half a window waiting: the busy figure stands until the window is full.
	meter.waitBegins(end);
	meter.waitEnds(end + WINDOW / 2);
	EXPECT_EQ(1000u, meter.busyShare(end + WINDOW / 2));

	// Waiting again, for longer than a window by now: the loop is idle,
	// whatever it published last.
	meter.waitBegins(end + WINDOW / 2);
	EXPECT_EQ(1000u, meter.busyShare(end + WINDOW / 2 + 10));
	EXPECT_EQ(0u, meter.busyShare(end + 2 * WINDOW));
	// And once it wakes, that wait counts in its window.
	meter.waitEnds(end + 3 * WINDOW);
	EXPECT_EQ(0u, meter.busyShare(end + 3 * WINDOW));
}

TEST(LoopBusyMeterTest, ArrivalsCountUntilTheNextWindow) {
	LoopBusyMeter meter;
	boost::uint64_t start = SystemTime::getMonotonicUsec();
	meter.waitBegins(start);
	meter.noteArrival();
	meter.noteArrival();
	EXPECT_EQ(2u, meter.arrivalsSinceLastWindow());
	meter.waitEnds(start + WINDOW);
	EXPECT_EQ(0u, meter.arrivalsSinceLastWindow());
}

TEST(LoopBusyMeterTest, MeasuresARealLoop) {
	BackgroundEventLoop bg(true, false);
	LoopBusyMeter meter;
	meter.install(bg.loop);
	bg.start("Busy meter test loop");
	auto now = []() { return SystemTime::getMonotonicUsec(); };

	// A loop that spins in its callbacks, one after the other.
	std::atomic<bool> spinning(true);
	std::function<void()> spin = [&]() {
		boost::uint64_t until = now() + 2 * WINDOW;
		while (now() < until) { }
		if (spinning.load()) {
			bg.safe->runLater(spin);
		}
	};
	bg.safe->runLater(spin);
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		return meter.busyShare(now()) >= 900;
	}, 10000));

	spinning.store(false);
	EXPECT_TRUE(TestSupport::waitUntil([&]() {
		return meter.busyShare(now()) == 0;
	}, 10000));
	bg.stop();
}

class ThreadLoadBoardTest: public ::testing::Test {
protected:
	ThreadLoadBoard board{3};

	void setShares(std::vector<unsigned int> shares) {
		for (unsigned int i = 0; i < shares.size(); i++) {
			setShare(board.meter(i), shares[i]);
		}
	}
};

const unsigned int OPEN = ThreadLoadBoard::OPEN_BELOW;
const unsigned int BUSY = ThreadLoadBoard::HAND_OVER_ABOVE;

TEST_F(ThreadLoadBoardTest, NewConnectionsGoToTheFirstOpenThread) {
	struct Case {
		std::vector<unsigned int> shares;
		unsigned int thread;
	} cases[] = {
		{{0, 0, 0}, 0},
		{{OPEN - 1, 0, 0}, 0},
		{{OPEN, 100, 0}, 1},
		{{900, 800, OPEN - 50}, 2},
		// None open: the least busy.
		{{900, OPEN + 10, 700}, 1},
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(testing::PrintToString(c.shares));
		setShares(c.shares);
		EXPECT_EQ(c.thread, board.threadForNewConnection());
	}
}

TEST_F(ThreadLoadBoardTest, ABurstOfConnectionsSpillsOverOnceItsWeightCloses) {
	const unsigned int share = OPEN - 100;
	setShares({share, 0, 0});
	// Each arrival weighs ARRIVAL_SHARE until the thread's next window.
	unsigned int room = (OPEN - share + ThreadLoadBoard::ARRIVAL_SHARE - 1)
		/ ThreadLoadBoard::ARRIVAL_SHARE;
	for (unsigned int i = 0; i < room; i++) {
		ASSERT_EQ(0u, board.threadForNewConnection()) << i;
	}
	EXPECT_EQ(1u, board.threadForNewConnection());
	// The thread's next window shows what it really carries.
	setShare(board.meter(0), share);
	EXPECT_EQ(0u, board.threadForNewConnection());
}

TEST_F(ThreadLoadBoardTest, ABusyThreadHandsOverToTheFirstOtherOpenThreadOncePerWindow) {
	struct Case {
		const char *what;
		std::vector<unsigned int> shares;
		unsigned int asking;
		int target;
	} cases[] = {
		{"not busy enough", {BUSY, 0, 0}, 0, -1},
		{"busy", {BUSY + 1, 0, 0}, 0, 1},
		{"the first open one, not the least busy", {OPEN - 100, 990, 0}, 1, 0},
		{"none open", {990, OPEN, OPEN + 1}, 0, -1},
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.what);
		ThreadLoadBoard fresh(3);
		for (unsigned int i = 0; i < c.shares.size(); i++) {
			setShare(fresh.meter(i), c.shares[i]);
		}
		EXPECT_EQ(c.target, fresh.handOverTarget(c.asking));
		if (c.target != -1) {
			EXPECT_EQ(1u, fresh.meter(c.target).arrivalsSinceLastWindow());
			// Once per window of the asking thread's meter.
			EXPECT_EQ(-1, fresh.handOverTarget(c.asking));
			setShare(fresh.meter(c.asking), c.shares[c.asking]);
			EXPECT_EQ(c.target, fresh.handOverTarget(c.asking));
		}
	}
}

} // namespace
