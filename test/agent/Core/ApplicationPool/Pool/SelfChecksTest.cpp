// The self-checks end the process at a broken invariant, and do nothing
// when switched off.
#include "PoolFixture.h"

using namespace PoolTests;
using namespace std;

class SelfChecksTest: public PoolTest {
protected:
	void SetUp() override {
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		PoolTest::SetUp();
	}

	// A group with one idle enabled process.
	GroupPtr groupWithIdleProcess() {
		getSession(options()).release();
		EXPECT_TRUE(eventually([&]() { return group()->nEnabledProcessesTotallyBusy == 0; }));
		return group();
	}

	// A routable waiter beside the idle process.
	static void addRoutableWaiter(Group *g) {
		GetCallback callback = { nullptr, nullptr };
		g->getWaitlist.push_back(GetWaiter(g->options, callback));
	}
};

TEST_F(SelfChecksTest, ARoutableWaiterFailsCheck8) {
	GroupPtr g = groupWithIdleProcess();
	EXPECT_DEATH({
		PoolLock l(pool->syncher);
		addRoutableWaiter(g.get());
		g->verifyInvariants();
	}, "enabledProcesses.empty\\(\\) \\|\\| verifyNoRequestsOnGetWaitlistAreRoutable\\(\\)");
}

TEST_F(SelfChecksTest, AGroupNotAliveWithCountedProcessesFailsCheck14) {
	GroupPtr g = groupWithIdleProcess();
	EXPECT_DEATH({
		PoolLock l(pool->syncher);
		g->lifeStatus = Group::SHUTTING_DOWN;
		g->spawner.reset();
		g->verifyInvariants();
	}, "enabledCount == 0");
}

TEST_F(SelfChecksTest, SwitchedOffNothingAborts) {
	GroupPtr g = groupWithIdleProcess();
	pool->enableSelfChecking(false);
	PoolLock l(pool->syncher);
	addRoutableWaiter(g.get());
	g->enabledCount = 5;
	g->verifyInvariants();
	g->verifyExpensiveInvariants();
	pool->fullVerifyInvariants();
	g->enabledCount = 1;
	g->getWaitlist.clear();
}
