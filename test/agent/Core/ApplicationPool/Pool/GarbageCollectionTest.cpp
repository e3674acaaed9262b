// The garbage collector: passes run directly under a forced clock (idle
// processes past `maxIdleTime` go down to "min_processes", preloaders by
// their own idle time), and its thread, which setMaxIdleTime wakes and
// which a persistent error does not make spin.
#include "PoolFixture.h"

#include <vector>

#include <Core/SpawningKit/DummySpawner.h>
#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

using namespace PoolTests;
using namespace std;
using TestSupport::waitUntil;

namespace {

const boost::uint64_t SECOND = 1000000;

// Fixes SystemTime::getUsec() (and get()) for the life of the object.
class ForcedClock {
public:
	explicit ForcedClock(boost::uint64_t usec) {
		SystemTime::forceUsec(usec);
	}
	~ForcedClock() {
		SystemTime::release();
	}
};

size_t
countOf(const string &text, const string &part) {
	size_t count = 0;
	for (size_t pos = text.find(part); pos != string::npos; pos = text.find(part, pos + 1)) {
		count++;
	}
	return count;
}

struct IdleCase {
	const char *name;
	unsigned int minProcesses;
	// Seconds since the last use of the idle processes, in list order.
	vector<int> idleAges;
	// Seconds since the last use of one more process that keeps an open
	// session; 0: no such process.
	int busyAge;
	unsigned int remaining;
	boost::uint64_t sleepSeconds;
	const char *sleepText;
};

const IdleCase IDLE_CASES[] = {
	{ "the first two past the limit go down to min_processes 1",
		1, { 70, 65, 10 }, 0, 1, 50, "50.000" },
	{ "min_processes 3 keeps all; candidates offer no deadline",
		3, { 70, 65, 61 }, 0, 3, 60, "60.000" },
	{ "a process with a session never goes, and its past deadline counts",
		0, { 65, 10 }, 700, 2, 60, "60.000" },
};

class GarbageCollectionTest: public PoolTest {
protected:
	// A group `name` with `count` settled, idle processes.
	GroupPtr groupWithProcesses(const char *name, unsigned int count) {
		Options o = options(name);
		o.minProcesses = count;
		getSession(o).release();
		EXPECT_TRUE(settled(name, count));
		EXPECT_TRUE(eventually([&]() { return group(name)->nEnabledProcessesTotallyBusy == 0; }));
		return group(name);
	}

	SpawningKit::DummySpawner *dummySpawner(const GroupPtr &g) {
		PoolLock l(pool->syncher);
		return static_cast<SpawningKit::DummySpawner *>(g->spawner.get());
	}

	// The log written since `offset`.
	string logSince(size_t offset) {
		string text = log();
		return offset < text.size() ? text.substr(offset) : string();
	}
};

} // namespace

TEST_F(GarbageCollectionTest, IdleProcessesGoAfterMaxIdleTimeDownToMinProcesses) {
	boost::uint64_t now = SystemTime::getUsec() + 1000 * SECOND;
	for (const IdleCase &c: IDLE_CASES) {
		SCOPED_TRACE(c.name);
		unsigned int total = c.idleAges.size() + (c.busyAge > 0 ? 1 : 0);
		GroupPtr g = groupWithProcesses("app", total);
		Checkout *busy = c.busyAge > 0 ? &getSession(options()) : nullptr;
		{
			PoolLock l(pool->syncher);
			g->options.minProcesses = c.minProcesses;
			size_t next = 0;
			for (const ProcessPtr &process: g->enabledProcesses) {
				if (busy != nullptr && process->getPid() == busy->pid()) {
					process->lastUsed = now - c.busyAge * SECOND;
				} else {
					process->lastUsed = now - c.idleAges[next++] * SECOND;
				}
			}
		}

		size_t offset = log().size();
		boost::uint64_t sleepTime;
		{
			ForcedClock clock(now);
			sleepTime = pool->realGarbageCollect();
		}
		EXPECT_EQ(c.sleepSeconds * SECOND, sleepTime);
		EXPECT_EQ(c.remaining, pool->getProcessCount());
		EXPECT_NE(string::npos, logSince(offset).find(
			string("Garbage collection done; next garbage collect in ") + c.sleepText + " sec"));
		if (busy != nullptr) {
			EXPECT_NE(nullptr, pool->findProcessByPid(busy->pid()));
			busy->release();
		} else if (c.remaining == 1) {
			// The youngest stays; the first ones in the list went.
			PoolLock l(pool->syncher);
			EXPECT_EQ(now - 10 * SECOND, g->enabledProcesses[0]->lastUsed);
		}
		EXPECT_TRUE(pool->detachGroupByName(string("app")));
	}
}

TEST_F(GarbageCollectionTest, WithoutMaxIdleTimeOnlyPreloadersAreCollected) {
	GroupPtr g = groupWithProcesses("app", 1);
	SpawningKit::DummySpawner *spawner = dummySpawner(g);
	pool->setMaxIdleTime(0);
	boost::uint64_t now = SystemTime::getUsec() + 1000 * SECOND;
	{
		PoolLock l(pool->syncher);
		g->enabledProcesses[0]->lastUsed = now - 1000 * SECOND;
	}
	int cleaned = spawner->cleanCount;

	size_t offset = log().size();
	{
		ForcedClock clock(now);
		EXPECT_EQ(600 * SECOND, pool->realGarbageCollect());
	}
	EXPECT_EQ(1u, pool->getProcessCount());
	// The dummy spawner has not been used since the epoch: past the
	// default 300 seconds of "max_preloader_idle_time".
	EXPECT_EQ(cleaned + 1, spawner->cleanCount);
	EXPECT_NE(string::npos, logSince(offset).find(
		"Garbage collection done; next garbage collect in 600.000 sec"));
	EXPECT_NE(string::npos, logSince(offset).find("Garbage collect idle spawner: group=app"));

	{
		PoolLock l(pool->syncher);
		g->options.maxPreloaderIdleTime = 0;
	}
	{
		ForcedClock clock(now);
		pool->realGarbageCollect();
	}
	EXPECT_EQ(cleaned + 1, spawner->cleanCount);
}

TEST_F(GarbageCollectionTest, SetMaxIdleTimeWakesTheCollector) {
	pool->initialize();
	// Until the collector's first pass (a wake-up before it waits is lost).
	ASSERT_TRUE(waitUntil([&]() {
		pool->setMaxIdleTime(60 * SECOND);
		return logContains("next garbage collect in 60.000 sec");
	}, 3000));
	// It now sleeps 60 seconds; only a wake-up brings the next pass.
	ASSERT_TRUE(waitUntil([&]() {
		pool->setMaxIdleTime(30 * SECOND);
		return logContains("next garbage collect in 30.000 sec");
	}, 3000));
}

namespace {

// A spawner whose preloader cannot be stopped while `stuck` is set: every
// pass of the garbage collector queues the clean-up again, and it fails
// again.
class UnstoppableSpawner: public SpawningKit::DummySpawner {
public:
	static std::atomic<bool> stuck;

	explicit UnstoppableSpawner(SpawningKit::Context *context)
		: SpawningKit::DummySpawner(context)
		{ }

	virtual void cleanup() override {
		if (stuck) {
			throw RuntimeException("Cannot stop the preloader");
		}
	}
};

std::atomic<bool> UnstoppableSpawner::stuck(false);

class UnstoppableSpawnerFactory: public SpawningKit::Factory {
public:
	explicit UnstoppableSpawnerFactory(SpawningKit::Context *context)
		: SpawningKit::Factory(context)
		{ }

	virtual SpawningKit::SpawnerPtr create(const SpawningKit::AppPoolOptions &) override {
		return std::make_shared<UnstoppableSpawner>(getContext());
	}
};

class UnstoppableSpawnerTest: public GarbageCollectionTest {
protected:
	void SetUp() override {
		context.reset(new Context());
		context->spawningKitFactory = std::make_shared<UnstoppableSpawnerFactory>(
			kit.context.get());
		context->finalize();
		pool = std::make_shared<Pool>(context.get());
		pool->initDebugging();
		UnstoppableSpawner::stuck = true;
	}

	void TearDown() override {
		UnstoppableSpawner::stuck = false;
		GarbageCollectionTest::TearDown();
	}
};

} // namespace

TEST_F(UnstoppableSpawnerTest, APersistentErrorPausesTheCollector) {
	pool->initialize();
	pool->findOrCreateGroup(options());
	const string error = "ERROR: Cannot stop the preloader";
	ASSERT_TRUE(waitUntil([&]() {
		pool->setMaxIdleTime(60 * SECOND);
		return logContains(error);
	}, 3000));
	// Wake-ups do not end the pause either.
	for (int i = 0; i < 10; i++) {
		pool->setMaxIdleTime(60 * SECOND);
		qel::syscalls::usleep(50000);
	}
	EXPECT_EQ(1u, countOf(log(), error));
}

TEST_F(GarbageCollectionTest, FreedCapacityGoesToTheWaitersAtOnce) {
	pool->setMax(2);
	GroupPtr a = groupWithProcesses("A", 2);
	// A checkout for B that found the pool full while A's processes were
	// busy, still waiting at top level now that they are idle.
	checkouts.push_back(unique_ptr<Checkout>(new Checkout(pool.get())));
	Checkout &b = *checkouts.back();
	boost::uint64_t now = SystemTime::getUsec() + 1000 * SECOND;
	{
		PoolLock l(pool->syncher);
		pool->getWaitlist.push_back(GetWaiter(options("B"), b.callback()));
		a->options.minProcesses = 0;
		for (const ProcessPtr &process: a->enabledProcesses) {
			process->lastUsed = now - 100 * SECOND;
		}
	}
	{
		ForcedClock clock(now);
		pool->realGarbageCollect();
	}
	ASSERT_TRUE(b.waitCalled());
	EXPECT_EQ("", b.errorMessage());
	EXPECT_EQ(0, a->enabledCount);
	PoolLock l(pool->syncher);
	EXPECT_TRUE(pool->getWaitlist.empty());
}
