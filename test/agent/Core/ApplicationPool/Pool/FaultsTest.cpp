// Situations in which the pool used to abort, hang or call a callback
// twice: each test sets one up and shows the sound outcome.
#include "PoolFixture.h"

#include <csignal>
#include <boost/bind/bind.hpp>
#include <qel/thread.h>

#include <Exceptions.h>

using namespace PoolTests;
using namespace std;

namespace {

// Moves an enabled process to the disabling list with one disable waiter,
// recording the waiter's answers in `results`.
void
makeDisabling(Group *group, const ProcessPtr &process, vector<DisableResult> *results) {
	// Done on the lists directly, so none of disable()'s own steps run, such as spawning a
	// replacement for a sole process. The caller must hold the pool lock, and `results` must
	// outlive the waiter, which keeps only the pointer.
	group->removeProcessFromList(process, group->enabledProcesses);
	group->addProcessToList(process, group->disablingProcesses);
	group->disableWaitlist.push_back(Group::DisableWaiter(process,
		[results](const ProcessPtr &, DisableResult result) {
			results->push_back(result);
		}));
}

} // namespace

TEST_F(PoolTest, AnAsyncGetUnderTheCallersLockAppendsToTheCallersActions) {
	getSession(options()).release();
	ASSERT_TRUE(eventually([&]() { return group()->nEnabledProcessesTotallyBusy == 0; }));

	checkouts.push_back(unique_ptr<Checkout>(new Checkout(pool.get())));
	Checkout &checkout = *checkouts.back();
	checkouts.push_back(unique_ptr<Checkout>(new Checkout(pool.get())));
	Checkout &refused = *checkouts.back();
	Options full = options();
	full.maxRequestQueueSize = 1;
	ActionList actions;
	{
		PoolLock l(pool->syncher);
		// `false` tells asyncGet that the caller already holds the lock. Callbacks may not run
		// under it, so both answers, a session and a refusal, are put into `actions`: hence the 2
		// below.
		pool->asyncGet(options(), checkout.callback(), false, &actions);
		pool->debugSupport->testOverflowRequestQueue = true;
		pool->asyncGet(full, refused.callback(), false, &actions);
		pool->debugSupport->testOverflowRequestQueue = false;
	}
	EXPECT_FALSE(checkout.called());
	EXPECT_EQ(2u, actions.size());
	runAllActions(actions);
	actions.clear();
	EXPECT_TRUE(checkout.called());
	EXPECT_EQ("", checkout.errorMessage());
	EXPECT_EQ("Request queue full (configured max. size: 1)", refused.errorMessage());
}

TEST_F(PoolTest, AnIdleProcessBesideASickyWaiterIsNotFreed) {
	pool->setMax(2);
	Options a = options("A");
	a.minProcesses = 2;
	a.maxProcesses = 2;
	Checkout &busy = getSession(a);
	ASSERT_TRUE(settled("A", 2));
	Options sticky = options("A");
	// Bound to the busy process, so this checkout waits for it even though A's other process is
	// idle.
	sticky.stickySessionId = busy.session()->getStickySessionId();
	Checkout &stickyWaiter = get(sticky);
	EXPECT_FALSE(stickyWaiter.called());

	// The only idle process stands beside a waiter: B waits at top level.
	Checkout &b = get(options("B"));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(1u, pool->getWaitlist.size());
		EXPECT_EQ(2, pool->getGroup("A")->enabledCount);
	}
	// One close leads to the next: the sticky waiter gets the busy process, and once it closes
	// too, A has no waiter left and an idle process can make room for B.
	busy.release();
	ASSERT_TRUE(stickyWaiter.waitCalled());
	stickyWaiter.release();
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
}

TEST_F(PoolTest, TheLastEnabledProcessBesideDisablingOnesIsNotFreed) {
	pool->setMax(2);
	Options a = options("A");
	a.minProcesses = 2;
	Checkout &busy = getSession(a);
	ASSERT_TRUE(settled("A", 2));
	GroupPtr g = group("A");
	vector<DisableResult> results;
	{
		PoolLock l(pool->syncher);
		ProcessPtr busyProcess = g->enabledProcesses[0]->sessions > 0
			? g->enabledProcesses[0] : g->enabledProcesses[1];
		makeDisabling(g.get(), busyProcess, &results);
		// The other process is idle, yet freeing it would leave the group with no enabled process,
		// so there is no candidate.
		EXPECT_EQ(nullptr, pool->findOldestIdleProcess());
	}
	Checkout &b = get(options("B"));
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(1u, pool->getWaitlist.size());
		EXPECT_EQ(1, g->enabledCount);
	}
	// When its last session ends, the disabling process makes room for B;
	// the enabled one stays.
	busy.release();
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	PoolLock l(pool->syncher);
	ASSERT_EQ(1u, results.size());
	EXPECT_EQ(DR_ALREADY_DISABLED, results[0]);
	EXPECT_EQ(1, g->enabledCount);
	EXPECT_EQ(0, g->disablingCount);
}

TEST_F(PoolTest, AFullPoolOverALoweredMaxFreesUntilASpawnCanStart) {
	pool->setMax(3);
	Options a = options("A");
	a.minProcesses = 3;
	getSession(a).release();
	ASSERT_TRUE(settled("A", 3));
	ASSERT_TRUE(eventually([&]() { return group("A")->nEnabledProcessesTotallyBusy == 0; }));
	pool->setMax(1);

	// Freeing one process is not enough: with 3 processes and a limit of 1, the pool goes from 3
	// to 2 to 1 to 0 before B's spawn fits. Stopping after the first would leave B waiting beside
	// idle processes.
	Checkout &b = get(options("B"));
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	PoolLock l(pool->syncher);
	EXPECT_EQ(0, pool->getGroup("A")->enabledCount);
	EXPECT_EQ(1, pool->getGroup("B")->enabledCount);
}

TEST_F(PoolTest, DetachingAGroupGivesItsCapacityToTopLevelWaitersFirst) {
	pool->setMax(1);
	Checkout &a = getSession(options("A"));
	Checkout &b = get(options("B"));
	EXPECT_FALSE(b.called());

	bool detached = false;
	// detachGroupByName() blocks until the group's processes are gone, so it needs a thread of its
	// own while this one watches B.
	qel::thread detacher([&]() {
		detached = pool->detachGroupByName(string("A"));
	}, "test detacher", 0);
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	// A's process still has a session, so the detach still waits.
	a.release();
	detacher.join();
	EXPECT_TRUE(detached);
}

TEST_F(PoolTest, DestroyFailsTopLevelWaiters) {
	pool->setMax(1);
	Checkout &a = getSession(options("A"));
	Checkout &b = get(options("B"));
	// destroy() occupies this thread until A's session is closed, so another has to close it. That
	// one waits for B's answer first, so B's failure cannot depend on A's process going.
	qel::thread releaser([&]() {
		b.waitCalled();
		a.release();
	}, "test releaser", 0);
	pool->destroy();
	releaser.join();
	EXPECT_EQ("The application pool is shutting down.", b.errorMessage());
	EXPECT_NE(nullptr, dynamic_cast<GetAbortedException *>(b.error().get()));
	for (unique_ptr<Checkout> &checkout: checkouts) {
		EXPECT_EQ(1, checkout->callCount());
	}
	// Each Checkout was made with a plain pointer to the pool, so they go before the pool does.
	checkouts.clear();
	pool.reset();
}

TEST_F(PoolTest, ClosingASessionOfADetachedGroupIsQuiet) {
	Options o = options();
	o.maxRequests = 1;
	Checkout &c = getSession(o);
	bool detached = false;
	qel::thread detacher([&]() {
		detached = pool->detachGroupByName(string("app"));
	}, "test detacher", 0);
	// The session is closed only once the group has left the pool's map; closing sooner would run
	// an ordinary detach of a live group's process.
	ASSERT_TRUE(eventually([&]() { return pool->groups.empty(); }));
	// The max-requests detach meets a detached process of a group that is
	// shutting down.
	c.release();
	detacher.join();
	EXPECT_TRUE(detached);
	EXPECT_TRUE(logContains("which was already being detached"));
}

TEST_F(PoolTest, AFailingSpawnerFactoryReachesTheCallback) {
	Options smart = options("smart");
	smart.spawnMethod = "Smart";
	Checkout &c = get(smart);
	// The unknown method fails while the group is being made, so the callback gets the error
	// before get() returns and no group is left behind.
	ASSERT_TRUE(c.called());
	EXPECT_EQ("Unknown spawn method 'Smart'", c.errorMessage());
	EXPECT_EQ(0u, pool->getGroupCount());

	// On a full pool the process freed for it goes to whoever wants it: A
	// spawns its minimum again.
	pool->setMax(1);
	getSession(options("A")).release();
	ASSERT_TRUE(eventually([&]() { return group("A")->nEnabledProcessesTotallyBusy == 0; }));
	pid_t before;
	{
		// A ends with one process just as it began, so only the pid can tell the new process from
		// the freed one.
		PoolLock l(pool->syncher);
		before = pool->getGroup("A")->enabledProcesses[0]->getPid();
	}
	Checkout &again = get(smart);
	ASSERT_TRUE(again.called());
	EXPECT_EQ("Unknown spawn method 'Smart'", again.errorMessage());
	EXPECT_TRUE(eventually([&]() {
		GroupPtr g = pool->getGroup("A");
		return g->enabledCount == 1 && g->enabledProcesses[0]->getPid() != before;
	}));
}

TEST_F(PoolTest, NoopMakesTheGroupAndSpawnsNothing) {
	GroupPtr g = pool->findOrCreateGroup(options("A"));
	ASSERT_NE(nullptr, g);
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(0, g->enabledCount);
		EXPECT_FALSE(g->spawning());
	}

	// On a full pool: the group is made, nothing is freed.
	pool->setMax(1);
	getSession(options("B")).release();
	Options noop = options("C");
	noop.noop = true;
	Checkout &c = get(noop);
	ASSERT_TRUE(c.called());
	// A noop session has no operating system process behind it, hence pid 0.
	EXPECT_EQ(0, c.session()->getPid());
	c.release();
	PoolLock l(pool->syncher);
	EXPECT_NE(nullptr, pool->getGroup("C"));
	EXPECT_EQ(1, pool->getGroup("B")->enabledCount);
	EXPECT_FALSE(pool->getGroup("C")->spawning());
}

TEST_F(PoolTest, DetachingTheLastEnabledProcessBesideDisablingOnes) {
	Options o = options();
	o.minProcesses = 2;
	Checkout &busy = getSession(o);
	ASSERT_TRUE(settled("app", 2));
	GroupPtr g = group();
	vector<DisableResult> results;
	ActionList actions;
	{
		PoolLock l(pool->syncher);
		ProcessPtr disabling = g->enabledProcesses[0]->sessions > 0
			? g->enabledProcesses[0] : g->enabledProcesses[1];
		ProcessPtr other = g->enabledProcesses[0] == disabling
			? g->enabledProcesses[1] : g->enabledProcesses[0];
		makeDisabling(g.get(), disabling, &results);
		// Spawning is allowed: a replacement spawn starts.
		EXPECT_TRUE(pool->detachProcessUnlocked(other, actions));
		EXPECT_TRUE(g->spawning());
	}
	runAllActions(actions);
	actions.clear();
	ASSERT_TRUE(settled("app", 1));
	{
		PoolLock l(pool->syncher);
		// The open session keeps the first process disabling, and its waiter has had no answer so
		// far; the replacement is now the only enabled one.
		EXPECT_EQ(1, g->disablingCount);
		// Not allowed (the group's limit): the disabling process serves again.
		g->options.maxProcesses = 1;
		// A copy, not a reference into enabledProcesses: the detach takes the process out of that
		// very list.
		ProcessPtr last = g->enabledProcesses[0];
		EXPECT_TRUE(pool->detachProcessUnlocked(last, actions));
		EXPECT_FALSE(g->spawning());
		EXPECT_EQ(1, g->enabledCount);
		EXPECT_EQ(0, g->disablingCount);
	}
	runAllActions(actions);
	// One answer for both detaches: the first, with a replacement on its way, left the waiter
	// alone; the second undid the disabling and answered DR_ERROR.
	ASSERT_EQ(1u, results.size());
	EXPECT_EQ(DR_ERROR, results[0]);
	(void) busy;
}

TEST_F(PoolTest, TheNullProcessIsADummy) {
	GroupPtr g = pool->findOrCreateGroup(options());
	PoolLock l(pool->syncher);
	EXPECT_TRUE(g->nullProcess->isDummy());
	// A dummy must refuse signals: on POSIX, kill() with pid 0 reaches the caller's whole process
	// group.
	EXPECT_FALSE(g->nullProcess->signalProcess(SIGTERM));
	EXPECT_EQ(0, g->nullProcess->getPid());
}
