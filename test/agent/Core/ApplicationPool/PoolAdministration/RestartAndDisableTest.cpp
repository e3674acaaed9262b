// Restarting groups and disabling a process on an administrator's request:
// who may restart which group, a restart under way is not begun again by
// name, and a deferred disable answers once the process's last session
// closed.
#include "PoolFixture.h"

#include <atomic>
#include <qel/thread.h>

#include <Exceptions.h>

using namespace PoolTests;
using namespace std;

namespace {

class RestartAndDisableTest: public PoolTest {
protected:
	unsigned int restartsOf(const char *name) {
		PoolLock l(pool->syncher);
		return pool->getGroup(name)->restartsInitiated;
	}

	Pool::RestartOptions withKeyOf(const char *name) {
		Pool::RestartOptions result;
		result.apiKey = group(name)->getApiKey();
		return result;
	}
};

} // namespace

TEST_F(RestartAndDisableTest, RestartingNeedsRightsForTheGroup) {
	// Both groups serve the same application root.
	getSession(options("A")).release();
	getSession(options("B")).release();
	Pool::RestartOptions keyOfA = withKeyOf("A");

	try {
		pool->restartGroupByName("B", keyOfA);
		ADD_FAILURE() << "no SecurityException";
	} catch (const SecurityException &e) {
		EXPECT_STREQ("Operation unauthorized", e.what());
	}
	EXPECT_EQ(0u, restartsOf("B"));
	EXPECT_FALSE(pool->restartGroupByName("C", keyOfA));

	pool->debugSupport->restarting = true;
	EXPECT_TRUE(pool->restartGroupByName("A", keyOfA));
	EXPECT_EQ(1u, restartsOf("A"));
	ASSERT_TRUE(receive("About to end restarting"));
	// Under way: not begun again by name.
	EXPECT_TRUE(pool->restartGroupByName("A", keyOfA));
	EXPECT_EQ(1u, restartsOf("A"));
	// By application root it is, and B (not allowed) is skipped.
	EXPECT_EQ(1u, pool->restartGroupsByAppRoot(appRoot, keyOfA));
	EXPECT_EQ(2u, restartsOf("A"));
	EXPECT_EQ(0u, restartsOf("B"));
	ASSERT_TRUE(receive("About to end restarting"));

	send("Finish restarting");
	send("Finish restarting");
	ASSERT_TRUE(receive("Restarting aborted"));
	ASSERT_TRUE(receive("Restarting done"));
	Pool::RestartOptions super;
	super.apiKey = ApiKey::makeSuper();
	pool->debugSupport->restarting = false;
	EXPECT_EQ(2u, pool->restartGroupsByAppRoot(appRoot, super));
}

TEST_F(RestartAndDisableTest, DisablingAnUnknownProcessChangesNothing) {
	getSession(options()).release();
	EXPECT_EQ(DR_ALREADY_DISABLED, pool->disableProcess("gupid-none"));
	EXPECT_EQ(1u, pool->getProcessCount());
	PoolLock l(pool->syncher);
	EXPECT_EQ(1, pool->getGroup("app")->enabledCount);
}

TEST_F(RestartAndDisableTest, ADeferredDisableAnswersWhenTheLastSessionCloses) {
	Options o = options();
	o.minProcesses = 2;
	Checkout &busy = getSession(o);
	ASSERT_TRUE(settled("app", 2));
	string gupid;
	{
		PoolLock l(pool->syncher);
		gupid = pool->findProcessByPid(busy.pid(), false)->getGupid().toString();
	}

	std::atomic<bool> answered(false);
	DisableResult result = DR_PENDING;
	qel::thread disabler([&]() {
		result = pool->disableProcess(gupid);
		answered = true;
	}, "test disabler", 0);
	ASSERT_TRUE(eventually([&]() { return group()->disablingCount == 1; }));
	EXPECT_FALSE(answered);
	busy.release();
	disabler.join();
	EXPECT_EQ(DR_DONE, result);
	PoolLock l(pool->syncher);
	EXPECT_EQ(1, pool->getGroup("app")->disabledCount);
	EXPECT_EQ(gupid, pool->getGroup("app")->disabledProcesses[0]->getGupid().toString());
}
