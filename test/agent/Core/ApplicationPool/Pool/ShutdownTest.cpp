// Shutting the pool down: prepareForShutdown offers every process for the
// cutting of its long-running connections and lets idle processes go,
// while checkouts go on; destroy() ends the collectors that initialize()
// started.
#include "PoolFixture.h"

#include <chrono>
#include <vector>

#include <LogFile.h>

using namespace PoolTests;
using namespace std;

namespace {

struct Offer {
	pid_t pid;
	bool underPoolLock;
};

// At namespace scope because the callback is a plain function that receives only the process.
// SetUp resets both for each test.
vector<Offer> offers;
Pool *offeringPool = nullptr;

void
recordOffer(const ProcessPtr &process) {
	offers.push_back({ process->getPid(), offeringPool->syncher.heldByCurrentThread() });
}

class ShutdownTest: public PoolTest {
protected:
	void SetUp() override {
		PoolTest::SetUp();
		offers.clear();
		// Only possible after the base SetUp, which makes the pool.
		offeringPool = pool.get();
	}

	unsigned int minProcessesOf(const char *name) {
		PoolLock l(pool->syncher);
		return pool->getGroup(name)->options.minProcesses;
	}
};

} // namespace

TEST_F(ShutdownTest, PrepareOffersEveryProcessAndLetsIdleOnesGo) {
	Options a = options("A");
	a.minProcesses = 2;
	getSession(a).release();
	ASSERT_TRUE(settled("A", 2));
	getSession(options("B")).release();
	ASSERT_TRUE(settled("B", 1));
	// Taken before the shutdown is prepared, since idle processes may be gone afterwards. The
	// offers are expected in this same order.
	ProcessList processes = pool->getProcesses();
	pool->abortLongRunningConnectionsCallback = recordOffer;

	pool->prepareForShutdown();
	// Two processes of A and one of B.
	ASSERT_EQ(3u, offers.size());
	for (size_t i = 0; i < offers.size(); i++) {
		EXPECT_EQ(processes[i]->getPid(), offers[i].pid);
		EXPECT_TRUE(offers[i].underPoolLock);
	}
	EXPECT_EQ(0u, minProcessesOf("A"));
	EXPECT_EQ(0u, minProcessesOf("B"));

	// Checkouts go on, and do not bring "min_processes" back.
	Checkout &again = getSession(a);
	// `a` still asks for a minimum of 2, yet the group's value must stay 0, or processes would be
	// kept again.
	again.release();
	EXPECT_EQ(0u, minProcessesOf("A"));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(Pool::PREPARED_FOR_SHUTDOWN, pool->lifeStatus);
	}
}

TEST_F(ShutdownTest, WithoutACallbackPrepareOnlyChangesTheLifeStatus) {
	Options a = options("A");
	a.minProcesses = 2;
	getSession(a).release();
	ASSERT_TRUE(settled("A", 2));
	pool->prepareForShutdown();
	// Without the callback the minimum is left alone, unlike in the test above.
	EXPECT_EQ(2u, minProcessesOf("A"));
	PoolLock l(pool->syncher);
	EXPECT_EQ(Pool::PREPARED_FOR_SHUTDOWN, pool->lifeStatus);
}

TEST_F(ShutdownTest, PreparingTwiceIsAProgrammingError) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	pool->prepareForShutdown();
	// The statement runs in a child process. In the "threadsafe" style that child runs the test
	// again from its start, so it makes the first call as well.
	EXPECT_DEATH(pool->prepareForShutdown(), "lifeStatus == ALIVE");
}

TEST_F(ShutdownTest, DestroyEndsBothCollectorsOfAnEmptyPool) {
	// Counted before initialize(), so that the two collectors show up as the difference.
	int threadsBefore = TestSupport::countThreads();
	pool->initialize();
	EXPECT_EQ(2u, pool->interruptableThreads.num_threads());
	EXPECT_EQ(threadsBefore + 2, TestSupport::countThreads());

	// The steady clock is not moved by changes of the system time.
	auto start = chrono::steady_clock::now();
	pool->destroy();
	// Both were still in their first sleep (3 and 5 seconds): interrupted.
	EXPECT_LT(chrono::steady_clock::now() - start, chrono::seconds(2));
	EXPECT_EQ(0u, pool->interruptableThreads.num_threads());
	EXPECT_EQ(threadsBefore, TestSupport::settledThreadCount(threadsBefore));
	pool.reset();
}
