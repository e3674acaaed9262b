// Capacity that frees up reaches the requests waiting for it: the pool's own
// waiters and groups that could not spawn because the pool was full. Each
// test frees capacity one way (a failed spawn loop, a restart) with
// self-checks on, which end the process at a waiter left beside free room.
#include "PoolFixture.h"

#include <memory>
#include <string>

using namespace PoolTests;
using namespace std;

namespace {

class CapacityHandOnTest: public PoolTest {
protected:
	// A group that exists without a process (made by a "noop" checkout).
	void makeEmptyGroup(const char *name) {
		Options o = options(name);
		o.noop = true;
		Checkout &made = get(o);
		ASSERT_TRUE(made.waitCalled());
		made.release();
	}

	bool idle(const char *name) {
		return eventually([&]() { return group(name)->nEnabledProcessesTotallyBusy == 0; });
	}

	void expectNoWaiterBesideFreeCapacity() {
		PoolLock l(pool->syncher);
		pool->fullVerifyInvariants();
		EXPECT_TRUE(pool->getWaitlist.empty());
	}
};

} // namespace

TEST_F(CapacityHandOnTest, AFailedSpawnLoopServesTheGroupThatWaitedForItsPlace) {
	pool->setMax(1);
	stepSpawnLoop();
	Checkout &a1 = get(options("A"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	// No group and no room: B waits at top level.
	Checkout &b = get(options("B"));
	send("Fail spawn loop iteration 1");
	ASSERT_TRUE(a1.waitCalled());
	EXPECT_EQ("Simulated failure", a1.errorMessage());

	// B took A's place; A's next request (past A's spawn back-off) finds
	// the pool full and nothing to free, so A waits for capacity.
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	pool->endSpawnFailureBackoffs();
	Checkout &a2 = get(options("A"));
	{
		PoolLock l(pool->syncher);
		EXPECT_TRUE(pool->getGroup("A")->isWaitingForCapacity());
	}
	send("Fail spawn loop iteration 2");
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("Simulated failure", b.errorMessage());

	// B's failure gave the place to A.
	ASSERT_TRUE(receive("Begin spawn loop iteration 3"));
	send("Proceed with spawn loop iteration 3");
	ASSERT_TRUE(a2.waitCalled());
	EXPECT_EQ("", a2.errorMessage());
	expectNoWaiterBesideFreeCapacity();
}

TEST_F(CapacityHandOnTest, FailingApplicationsDoNotSpawnEachOtherForEver) {
	pool->setMax(2);
	stepSpawnLoop();
	Checkout &a = get(options("A"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	Checkout &b = get(options("B"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	send("Fail spawn loop iteration 1");
	ASSERT_TRUE(receive("Spawn loop done"));
	send("Fail spawn loop iteration 2");
	ASSERT_TRUE(receive("Spawn loop done"));
	ASSERT_TRUE(a.waitCalled());
	ASSERT_TRUE(b.waitCalled());
	{
		// Each loop handed its place on as it ended, while both groups are
		// below their minimum: neither started the other again.
		PoolLock l(pool->syncher);
		EXPECT_FALSE(pool->getGroup("A")->spawning());
		EXPECT_FALSE(pool->getGroup("B")->spawning());
		EXPECT_EQ(0u, pool->capacityUsedUnlocked());
	}

	// A request after A's spawn back-off still spawns anew.
	pool->endSpawnFailureBackoffs();
	Checkout &again = get(options("A"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 3"));
	send("Proceed with spawn loop iteration 3");
	ASSERT_TRUE(again.waitCalled());
	EXPECT_EQ("", again.errorMessage());
}

TEST_F(CapacityHandOnTest, AnIdleProcessASpawnLoopAddsGivesWayToATopLevelWaiter) {
	pool->setMax(2);
	stepSpawnLoop();
	Options a = options("A");
	a.minProcesses = 2;
	Checkout &busy = get(a);
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Proceed with spawn loop iteration 1");
	ASSERT_TRUE(busy.waitCalled());
	// A's second process is being spawned: nothing is idle, B waits.
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	Checkout &b = get(options("B"));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(1u, pool->getWaitlist.size());
	}
	// It arrives idle while B waits and A's busy process keeps its session.
	send("Proceed with spawn loop iteration 2");
	ASSERT_TRUE(receive("Begin spawn loop iteration 3"));
	send("Proceed with spawn loop iteration 3");
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	expectNoWaiterBesideFreeCapacity();
	PoolLock l(pool->syncher);
	EXPECT_EQ(1, pool->getGroup("A")->enabledCount);
}

TEST_F(CapacityHandOnTest, ANewcomerQueuesBehindEarlierTopLevelWaiters) {
	pool->setMax(1);
	getSession(options("A")).release();
	ASSERT_TRUE(idle("A"));
	// An earlier checkout for B still waits beside A's idle process.
	checkouts.push_back(unique_ptr<Checkout>(new Checkout(pool.get())));
	Checkout &first = *checkouts.back();
	{
		PoolLock l(pool->syncher);
		pool->getWaitlist.push_back(GetWaiter(options("B"), first.callback()));
	}
	// A's process is freed for B's group, which takes both, in order.
	Checkout &second = get(options("B"));
	ASSERT_TRUE(first.waitCalled());
	EXPECT_EQ("", first.errorMessage());
	EXPECT_FALSE(second.called());
	expectNoWaiterBesideFreeCapacity();
	first.release();
	ASSERT_TRUE(second.waitCalled());
	EXPECT_EQ("", second.errorMessage());
}

// Who waits while A's only process is busy and the pool is full.
enum Waiting {
	// A checkout for an application without a group: the pool's own list.
	AT_TOP_LEVEL,
	// A group without a process that could not spawn.
	IN_A_GROUP
};

// How A is restarted.
enum RestartBy {
	BY_NAME,
	BY_APP_ROOT
};

struct RestartCase {
	const char *name;
	Waiting waiting;
	RestartBy by;
};

class RestartHandOnTest: public CapacityHandOnTest,
	public ::testing::WithParamInterface<RestartCase> { };

TEST_P(RestartHandOnTest, ARestartOfAFullPoolsGroupServesTheWaiter) {
	const RestartCase &c = GetParam();
	pool->setMax(1);
	Checkout &busy = getSession(options("A"));
	if (c.waiting == IN_A_GROUP) {
		makeEmptyGroup("B");
	}
	Checkout &b = get(options("B"));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(c.waiting == AT_TOP_LEVEL ? 1u : 0u, pool->getWaitlist.size());
		EXPECT_EQ(c.waiting == IN_A_GROUP, pool->getGroup("B") != nullptr
			&& pool->getGroup("B")->isWaitingForCapacity());
	}

	// The restart is held before it ends: the place must not wait for that.
	pool->debugSupport->restarting = true;
	Pool::RestartOptions restart;
	restart.uid = 0;
	if (c.by == BY_NAME) {
		EXPECT_TRUE(pool->restartGroupByName("A", restart));
	} else {
		// Only A's group counts, though B's (of the same root) is made by
		// the restart.
		EXPECT_EQ(1u, pool->restartGroupsByAppRoot(appRoot, restart));
	}
	// A's busy process is detached: its place goes to B at once.
	ASSERT_TRUE(receive("About to end restarting"));
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	expectNoWaiterBesideFreeCapacity();
	send("Finish restarting");
	ASSERT_TRUE(receive("Restarting done"));
	expectNoWaiterBesideFreeCapacity();

	busy.release();
	b.release();
	ASSERT_TRUE(eventually([&]() { return group("A")->detachedProcesses.empty(); }));
	ASSERT_TRUE(idle("B"));
	// A gets a place again once B's idle process may be freed for it.
	Checkout &a = get(options("A"));
	ASSERT_TRUE(a.waitCalled());
	EXPECT_EQ("", a.errorMessage());
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartHandOnTest, ::testing::Values(
	RestartCase{ "TopLevelWaiterByName", AT_TOP_LEVEL, BY_NAME },
	RestartCase{ "GroupWaitingByName", IN_A_GROUP, BY_NAME },
	RestartCase{ "TopLevelWaiterByAppRoot", AT_TOP_LEVEL, BY_APP_ROOT }),
	[](const ::testing::TestParamInfo<RestartCase> &info) { return string(info.param.name); });

TEST_F(CapacityHandOnTest, ARestartLetsAGroupWhoseSpawnFailedRegainItsMinimum) {
	pool->setMax(1);
	stepSpawnLoop();
	Checkout &a = get(options("A"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Fail spawn loop iteration 1");
	ASSERT_TRUE(receive("Spawn loop done"));
	ASSERT_TRUE(a.waitCalled());
	Checkout &b = get(options("B"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	send("Proceed with spawn loop iteration 2");
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());

	// The application is mended and restarted while B fills the pool.
	Pool::RestartOptions restart;
	restart.uid = 0;
	EXPECT_TRUE(pool->restartGroupByName("A", restart));
	ASSERT_TRUE(eventually([&]() { return !pool->getGroup("A")->restarting(); }));
	b.release();
	ASSERT_TRUE(idle("B"));

	// B's place, freed, gives A its minimum back without a request.
	EXPECT_TRUE(pool->detachGroupByName("B"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 3"));
	send("Proceed with spawn loop iteration 3");
	EXPECT_TRUE(settled("A", 1));
}
