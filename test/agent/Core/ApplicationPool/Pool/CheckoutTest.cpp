// Checkouts through the pool: spawning on demand, waiting per group and at
// top level, freeing idle processes for other applications, the request
// queue limit, process limits, spawn failures and the capacity setting.
#include "PoolFixture.h"

#include <Exceptions.h>

using namespace PoolTests;
using namespace std;

TEST_F(PoolTest, ANewApplicationGetsASessionAfterOneSpawn) {
	Checkout &checkout = getSession(options());
	EXPECT_EQ(1u, pool->getProcessCount());
	GroupPtr g = group();
	ASSERT_NE(nullptr, g);
	EXPECT_EQ(1, g->enabledCount);
	EXPECT_EQ(1, g->nEnabledProcessesTotallyBusy);
	checkout.release();
	EXPECT_TRUE(eventually([&]() { return g->nEnabledProcessesTotallyBusy == 0; }));

	// An idle process is handed out inside asyncGet, after the lock.
	Checkout &again = get(options());
	EXPECT_TRUE(again.called());
	EXPECT_EQ(1u, pool->getProcessCount());
}

TEST_F(PoolTest, AFullPoolQueuesANewApplicationAtTopLevelUntilCapacityFrees) {
	pool->setMax(2);
	Options a = options("A");
	// A's minimum of 2 fills the pool, and the two sessions below keep both processes in use, so B
	// finds nothing idle to take over.
	a.minProcesses = 2;
	Checkout &a1 = getSession(a);
	Checkout &a2 = getSession(a);
	ASSERT_TRUE(settled("A", 2));
	EXPECT_NE(a1.pid(), a2.pid());

	Checkout &b = get(options("B"));
	{
		PoolLock l(pool->syncher);
		// A checkout for an application without a group waits on the pool's own list; its group is
		// made only once there is room, so getGroup() still finds nothing.
		EXPECT_EQ(1u, pool->getWaitlist.size());
		EXPECT_EQ(nullptr, pool->getGroup("B"));
	}
	EXPECT_FALSE(b.called());

	a1.release();
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	PoolLock l(pool->syncher);
	EXPECT_TRUE(pool->getWaitlist.empty());
	// The pool's total stays at 2: A goes from 2 processes to 1 and B from 0 to 1, so B can only
	// have got the place of the process that a1 left.
	EXPECT_EQ(1, pool->getGroup("A")->enabledCount);
	EXPECT_EQ(1, pool->getGroup("B")->enabledCount);
}

TEST_F(PoolTest, TheOldestIdleProcessIsFreedNeverOneWithASession) {
	pool->setMax(3);
	Options a = options("A");
	a.minProcesses = 3;
	Checkout &busy = getSession(a);
	ASSERT_TRUE(settled("A", 3));
	GroupPtr g = group("A");
	ProcessPtr at50, at100;
	{
		PoolLock l(pool->syncher);
		for (const ProcessPtr &p: g->enabledProcesses) {
			if (p->sessions > 0) {
				// Oldest of all, but in use.
				p->lastUsed = 10;
			} else if (at100 == nullptr) {
				// The times are set by hand: the idle process found first gets the newer one, the
				// next the older, so a choice by list position instead of by age would take the
				// wrong process.
				p->lastUsed = 100;
				at100 = p;
			} else {
				p->lastUsed = 50;
				at50 = p;
			}
		}
	}

	Checkout &b = get(options("B"));
	{
		// Checked without waiting for B's answer, because the process is freed inside asyncGet.
		// The pool is full again at once: A's 2 remaining processes and B's one, started or still
		// spawning, make 3.
		PoolLock l(pool->syncher);
		EXPECT_EQ(Process::DETACHED, at50->enabled);
		EXPECT_EQ(Process::ENABLED, at100->enabled);
		EXPECT_TRUE(pool->atFullCapacityUnlocked());
		EXPECT_NE(nullptr, pool->getGroup("B"));
	}
	EXPECT_TRUE(b.waitCalled());
	(void) busy;
}

TEST_F(PoolTest, AFullRequestQueueRefusesWithItsSize) {
	Options o = options();
	o.maxProcesses = 1;
	o.maxRequestQueueSize = 2;
	Checkout &first = getSession(o);
	Checkout &w1 = get(o);
	Checkout &w2 = get(o);
	Checkout &refused = get(o);
	// w1 and w2 take the 2 places in the queue, so the fourth checkout is refused, and that
	// happens before get() returns: called() needs no waiting.
	ASSERT_TRUE(refused.called());
	EXPECT_NE(nullptr, dynamic_cast<RequestQueueFullException *>(refused.error().get()));
	EXPECT_EQ("Request queue full (configured max. size: 2)", refused.errorMessage());
	EXPECT_FALSE(w1.called());

	first.release();
	ASSERT_TRUE(w1.waitCalled());
	w1.release();
	ASSERT_TRUE(w2.waitCalled());

	// Unlimited with 0.
	o.maxRequestQueueSize = 0;
	for (int i = 0; i < 5; i++) {
		get(o);
	}
	EXPECT_TRUE(eventually([&]() { return group()->getWaitlist.size() == 5; }));
}

TEST_F(PoolTest, MaxRequestsDetachesOnTheLastCloseAndTheCheckerCleansUp) {
	Options o = options();
	o.maxRequests = 3;
	pid_t pid = 0;
	for (int i = 0; i < 3; i++) {
		Checkout &c = getSession(o);
		if (pid == 0) {
			pid = c.pid();
		}
		EXPECT_EQ(pid, c.pid());
		c.release();
	}
	EXPECT_TRUE(logContains("Process (pid=" + toString(pid) + ", group=app) has reached "
		"its maximum number of requests (3); detaching it")) << log();
	GroupPtr g = group();
	// The checker works on its own time, so both signs of its end are awaited before its log line
	// is looked for: nothing left to clean up and the checker no longer active.
	EXPECT_TRUE(eventually([&]() {
		return g->detachedProcesses.empty() && !g->detachedProcessesCheckerActive;
	}));
	EXPECT_TRUE(logContains("has shut down. Cleaning up associated resources."));
	// The group wants its minimum back.
	EXPECT_TRUE(settled("app", 1));
	Checkout &next = getSession(o);
	EXPECT_NE(pid, next.pid());
}

TEST_F(PoolTest, MinProcessesSpawnsInOneLoop) {
	// From here the spawn loop stops at each iteration until it is told to proceed, which lets the
	// test look at the group between two spawns.
	stepSpawnLoop();
	Options o = options();
	o.minProcesses = 3;
	Checkout &first = get(o);
	for (int i = 1; i <= 3; i++) {
		ASSERT_TRUE(receive("Begin spawn loop iteration " + toString(i)));
		if (i == 1) {
			// A checkout meanwhile finds the loop running and waits.
			Checkout &second = get(o);
			PoolLock l(pool->syncher);
			// The loop is held before its first spawn, so both checkouts are still on the list,
			// and a direct spawn() must report the running loop rather than start a second.
			EXPECT_EQ(SR_ALREADY_SPAWNING, pool->getGroup("app")->spawn());
			EXPECT_EQ(2u, pool->getGroup("app")->getWaitlist.size());
			(void) second;
		}
		send("Proceed with spawn loop iteration " + toString(i));
	}
	ASSERT_TRUE(receive("Spawn loop done"));
	EXPECT_TRUE(first.waitCalled());
	EXPECT_TRUE(settled("app", 3));
	EXPECT_TRUE(logContains("Spawn loop done"));
}

TEST_F(PoolTest, MaxProcessesStopsSpawningWithoutAThread) {
	Options o = options();
	o.minProcesses = 2;
	o.maxProcesses = 2;
	getSession(o);
	ASSERT_TRUE(settled("app", 2));
	GroupPtr g = group();
	PoolLock l(pool->syncher);
	EXPECT_EQ(SR_GROUP_LIMIT, g->spawn());
	EXPECT_FALSE(g->spawning());
	EXPECT_EQ(0u, g->interruptableThreads.num_threads());
}

TEST_F(PoolTest, SpawnErrorsReachEveryWaiterAndACheckoutAfterTheBackoffSpawnsAnew) {
	Options failing = options();
	failing.raiseInternalError = true;
	// The loop is held at its first step until both checkouts wait on it:
	// a loop that failed before the second arrived would leave that one
	// to a loop of its own.
	stepSpawnLoop();
	Checkout &c1 = get(failing);
	Checkout &c2 = get(failing);
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Proceed with spawn loop iteration 1");
	ASSERT_TRUE(c1.waitCalled());
	ASSERT_TRUE(c2.waitCalled());
	EXPECT_EQ("An internal error!", c1.errorMessage());
	EXPECT_EQ("An internal error!", c2.errorMessage());
	// Compared as pointers: both waiters get the same exception object, not two with equal text.
	EXPECT_EQ(c1.error(), c2.error());
	EXPECT_EQ(0u, pool->getProcessCount());
	ASSERT_TRUE(receive("Spawn loop done"));

	// Another application, once the first loop's thread has ended.
	ASSERT_TRUE(eventually([&]() { return group()->interruptableThreads.num_threads() == 0; }));
	Checkout &c3 = get(options("other"));
	Checkout &c4 = get(options("other"));
	// The iteration number runs on across groups: the first loop used 1, this one starts at 2 and
	// the next at 3.
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	send("Fail spawn loop iteration 2");
	ASSERT_TRUE(c3.waitCalled());
	ASSERT_TRUE(c4.waitCalled());
	EXPECT_EQ("Simulated failure", c3.errorMessage());
	EXPECT_EQ("Simulated failure", c4.errorMessage());
	ASSERT_TRUE(receive("Spawn loop done"));

	// Once the failure's back-off is over (ended here as a configuration
	// change ends it), a checkout spawns anew.
	pool->endSpawnFailureBackoffs();
	Checkout &c5 = get(options("other"));
	ASSERT_TRUE(receive("Begin spawn loop iteration 3"));
	send("Proceed with spawn loop iteration 3");
	ASSERT_TRUE(c5.waitCalled());
	EXPECT_EQ("", c5.errorMessage());
}

TEST_F(PoolTest, AGroupShutDownMidSpawnEndsItsSpawnLoop) {
	// The dummy spawner sleeps (interruptibly) in its spawn.
	kit.debugSupport.dummySpawnerDelay = 60000000;
	Checkout &waiting = get(options());
	ASSERT_TRUE(group()->spawning());
	EXPECT_TRUE(pool->detachGroupByName(string("app")));
	// Without the detach the spawner would still be asleep; the answer comes from shutting the
	// group down, not from a finished spawn.
	ASSERT_TRUE(waiting.waitCalled());
	EXPECT_EQ("The containing Group was detached.", waiting.errorMessage());
	EXPECT_EQ(0u, pool->getGroupCount());
	EXPECT_EQ(0u, pool->getProcessCount());
	EXPECT_FALSE(pool->detachGroupByName(string("app")));
}

TEST_F(PoolTest, SetMaxServesInOrderWhenRaisedAndFreesNothingWhenLowered) {
	pool->setMax(1);
	Checkout &a = getSession(options("A"));
	Checkout &b = get(options("B"));
	Checkout &c = get(options("C"));
	EXPECT_FALSE(b.called());
	pool->setMax(1);
	EXPECT_FALSE(b.called());

	// One more place serves one waiter, the oldest: B goes first and C stays on the list until the
	// limit is 3.
	pool->setMax(2);
	ASSERT_TRUE(b.waitCalled());
	EXPECT_FALSE(c.called());
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(1u, pool->getWaitlist.size());
	}
	pool->setMax(3);
	ASSERT_TRUE(c.waitCalled());

	pool->setMax(1);
	// Lowering the limit removes nothing by itself: 3 processes remain over a limit of 1.
	EXPECT_EQ(3u, pool->getProcessCount());
	(void) a;
}

TEST_F(PoolTest, SetMaxZeroIsAProgrammingError) {
	// The pool has threads of its own, and a plain fork copies just the calling one. The
	// threadsafe style runs the test binary anew for the child, which then repeats this test up to
	// the death statement.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(pool->setMax(0), "max > 0");
}

TEST_F(PoolTest, UnknownGroupRunUidAndGids) {
	try {
		pool->getGroupRunUidAndGids("x");
		ADD_FAILURE();
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("Could not find group: x", e.what());
	}
}

TEST_F(PoolTest, TheSoleProcessLineKeepsItsWording) {
	pool->setMax(1);
	Checkout &a = getSession(options("A"));
	a.release();
	EXPECT_TRUE(eventually([&]() { return pool->getGroup("A")->nEnabledProcessesTotallyBusy == 0; }));
	// B's group exists (a noop checkout made it) but the pool is full.
	Options noop = options("B");
	// Without a group B would wait on the pool's own list. With one, the checkout goes through the
	// group's own spawn attempt, which is where the line is logged.
	noop.noop = true;
	Checkout &made = getSession(noop);
	made.release();
	Checkout &b = getSession(options("B"));
	EXPECT_TRUE(logContains("Unable to spawn the the sole process for group B because the "
		"max pool size has been reached. Trying to shutdown another idle process "
		"to free capacity..."));
	(void) b;
}

TEST_F(PoolTest, AWaiterWhoseCallerLeftIsRemovedAndToldOnce) {
	// One on the group's list, one on the pool's own (a full pool).
	pool->setMax(1);
	Options o = options();
	o.maxProcesses = 1;
	Checkout &busy = getSession(o);
	Checkout &gone = get(o);
	Checkout &stays = get(o);
	Checkout &goneAtTop = get(options("B"));
	{
		PoolLock l(pool->syncher);
		ASSERT_EQ(2u, group()->getWaitlist.size());
		ASSERT_EQ(1u, pool->getWaitlist.size());
	}

	// The waiter is found by the address of its Checkout, and the same call serves both kinds of
	// list. It answers the waiter before it returns, so called() needs no waiting.
	EXPECT_TRUE(pool->removeGetWaiter(&gone));
	EXPECT_TRUE(pool->removeGetWaiter(&goneAtTop));
	ASSERT_TRUE(gone.called());
	EXPECT_NE(nullptr, dynamic_cast<GetAbortedException *>(gone.error().get()));
	EXPECT_TRUE(goneAtTop.called());
	EXPECT_FALSE(pool->removeGetWaiter(&gone));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(1u, group()->getWaitlist.size());
		EXPECT_TRUE(pool->getWaitlist.empty());
	}

	// The freed process goes to the one still waiting.
	busy.release();
	ASSERT_TRUE(stays.waitCalled());
	EXPECT_EQ("", stays.errorMessage());
}
