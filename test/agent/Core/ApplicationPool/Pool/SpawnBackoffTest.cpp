// The back-off after a failed spawn: checkouts that would spawn get the same
// error for a while instead (no new spawn attempt, no new log entry), the
// back-off doubles up to its maximum while failures repeat, and a
// successful spawn, a restart or a configuration change ends it. The
// back-off reads the clock the debugging support sets, so no assertion
// depends on how fast the machine is.
#include "PoolFixture.h"

#include <memory>
#include <string>

#include <Core/SpawningKit/Exceptions.h>
#include <SystemTools/SystemTime.h>

using namespace PoolTests;
using namespace std;

namespace {

const boost::uint64_t SECOND = 1000000;
// Any fixed monotonic time to count from.
const boost::uint64_t START = 1000 * SECOND;

class SpawnBackoffTest: public PoolTest {
protected:
	void SetUp() override {
		PoolTest::SetUp();
		setClock(START);
		stepSpawnLoop();
	}

	void setClock(boost::uint64_t usec) {
		pool->debugSupport->spawnBackoffClock = usec;
	}

	// A checkout whose spawn loop iteration `n` fails; returns when the
	// loop is done.
	Checkout &failingCheckout(unsigned int n) {
		Checkout &checkout = get(options());
		string number = toString(n);
		EXPECT_TRUE(receive("Begin spawn loop iteration " + number));
		send("Fail spawn loop iteration " + number);
		EXPECT_TRUE(checkout.waitCalled());
		EXPECT_TRUE(receive("Spawn loop done"));
		return checkout;
	}

	// A checkout whose spawn loop iteration `n` succeeds.
	void succeedingCheckout(unsigned int n) {
		Checkout &checkout = get(options());
		string number = toString(n);
		ASSERT_TRUE(receive("Begin spawn loop iteration " + number));
		send("Proceed with spawn loop iteration " + number);
		ASSERT_TRUE(checkout.waitCalled());
		EXPECT_EQ("", checkout.errorMessage());
	}

	// A checkout that is answered at once, with an error and no spawn.
	Checkout &backedOffCheckout() {
		Checkout &checkout = get(options());
		EXPECT_TRUE(checkout.called()) << "answered before asyncGet returned";
		EXPECT_EQ("Simulated failure", checkout.errorMessage());
		PoolLock l(pool->syncher);
		EXPECT_FALSE(pool->getGroup("app")->spawning());
		return checkout;
	}

	// The checkout's spawn error; the checkout keeps it alive.
	static const SpawningKit::SpawnException *spawnError(Checkout &checkout) {
		return dynamic_cast<const SpawningKit::SpawnException *>(checkout.error().get());
	}

	boost::uint64_t backoffDelay() {
		PoolLock l(pool->syncher);
		return pool->getGroup("app")->spawnBackoffDelay;
	}

	unsigned int spawnLoopIterations() {
		boost::lock_guard<boost::mutex> l(pool->debugSupport->syncher);
		return pool->debugSupport->spawnLoopIteration;
	}

	static size_t count(const string &text, const string &part) {
		size_t result = 0;
		for (size_t pos = text.find(part); pos != string::npos;
			pos = text.find(part, pos + 1))
		{
			result++;
		}
		return result;
	}
};

} // namespace

TEST_F(SpawnBackoffTest, CheckoutsOfTheBackoffGetTheSameErrorWithoutASpawn) {
	boost::uint64_t before = SystemTime::getUsec();
	Checkout &waiter1 = get(options());
	Checkout &waiter2 = get(options());
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Fail spawn loop iteration 1");
	ASSERT_TRUE(waiter1.waitCalled());
	ASSERT_TRUE(waiter2.waitCalled());
	ASSERT_TRUE(receive("Spawn loop done"));
	boost::uint64_t after = SystemTime::getUsec();

	// The requests that waited get the error as ever, now saying when the
	// next attempt will be.
	EXPECT_EQ(waiter1.error(), waiter2.error());
	const SpawningKit::SpawnException *waited = spawnError(waiter1);
	ASSERT_NE(nullptr, waited);
	EXPECT_FALSE(waited->isRepeated());
	EXPECT_GE(waited->getNextAttemptTime(), before + SECOND);
	EXPECT_LE(waited->getNextAttemptTime(), after + SECOND);

	setClock(START + SECOND - 1);
	for (int i = 0; i < 3; i++) {
		const SpawningKit::SpawnException *repeated = spawnError(backedOffCheckout());
		ASSERT_NE(nullptr, repeated);
		EXPECT_TRUE(repeated->isRepeated());
		EXPECT_EQ(waited->getId(), repeated->getId());
		EXPECT_EQ(waited->getNextAttemptTime(), repeated->getNextAttemptTime());
	}
	EXPECT_EQ(1u, spawnLoopIterations());
	string text = log();
	EXPECT_EQ(1u, count(text, "Could not spawn process for application "));
	EXPECT_EQ(1u, count(text, "  Error ID: " + waited->getId()));

	// When the back-off is over, the next checkout spawns again.
	setClock(START + SECOND);
	succeedingCheckout(2);
}

TEST_F(SpawnBackoffTest, TheBackoffDoublesWhileFailuresRepeatUpToItsMaximum) {
	pool->setSpawnFailureBackoff(SECOND, 5 * SECOND);
	const boost::uint64_t expected[] = { 1, 2, 4, 5, 5 };
	boost::uint64_t now = START;
	string lastId;
	for (unsigned int i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
		const SpawningKit::SpawnException *failed = spawnError(failingCheckout(i + 1));
		ASSERT_NE(nullptr, failed);
		EXPECT_NE(lastId, failed->getId()) << "each failure is a new error";
		lastId = failed->getId();
		ASSERT_EQ(expected[i] * SECOND, backoffDelay()) << "failure " << i + 1;

		setClock(now + expected[i] * SECOND - 1);
		const SpawningKit::SpawnException *repeated = spawnError(backedOffCheckout());
		ASSERT_NE(nullptr, repeated);
		EXPECT_EQ(lastId, repeated->getId());
		now += expected[i] * SECOND;
		setClock(now);
	}
	EXPECT_EQ(5u, spawnLoopIterations());

	// The first success ends it: the next failure backs off from the start.
	succeedingCheckout(6);
	EXPECT_EQ(0u, backoffDelay());
	PoolLock l(pool->syncher);
	EXPECT_FALSE(pool->getGroup("app")->spawnBackedOff());
	EXPECT_EQ(nullptr, pool->getGroup("app")->spawnBackoffError);
}

TEST_F(SpawnBackoffTest, ARestartEndsTheBackoffAtOnce) {
	failingCheckout(1);
	backedOffCheckout();

	Pool::RestartOptions restart;
	restart.uid = 0;
	ASSERT_TRUE(pool->restartGroupByName("app", restart));
	// The restarted group spawns its minimum; the checkout waits for it.
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	Checkout &after = get(options());
	send("Proceed with spawn loop iteration 2");
	ASSERT_TRUE(after.waitCalled());
	EXPECT_EQ("", after.errorMessage());
	EXPECT_EQ(0u, backoffDelay());
}

TEST_F(SpawnBackoffTest, AConfigurationChangeEndsTheBackoffAtOnce) {
	failingCheckout(1);
	backedOffCheckout();
	pool->endSpawnFailureBackoffs();
	succeedingCheckout(2);
}

TEST_F(SpawnBackoffTest, AnInitialBackoffOfZeroBacksOffNever) {
	pool->setSpawnFailureBackoff(0, 0);
	const SpawningKit::SpawnException *failed = spawnError(failingCheckout(1));
	ASSERT_NE(nullptr, failed);
	EXPECT_EQ(0u, failed->getNextAttemptTime());
	succeedingCheckout(2);
}

// A group that still has a process serves the requests of its back-off
// with it (queued while it is busy) and starts no spawn for them.
TEST_F(SpawnBackoffTest, AProcessLeftServesTheCheckoutsOfTheBackoff) {
	Options two = options();
	two.minProcesses = 2;
	Checkout &first = get(two);
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Proceed with spawn loop iteration 1");
	ASSERT_TRUE(first.waitCalled());
	EXPECT_EQ("", first.errorMessage());
	ASSERT_TRUE(receive("Begin spawn loop iteration 2"));
	send("Fail spawn loop iteration 2");
	ASSERT_TRUE(receive("Spawn loop done"));
	ASSERT_TRUE(settled("app", 1));

	// The process is busy with `first`: the next checkout waits for it.
	Checkout &queued = get(two);
	EXPECT_FALSE(queued.called());
	first.release();
	ASSERT_TRUE(queued.waitCalled());
	EXPECT_EQ("", queued.errorMessage());
	EXPECT_EQ(2u, spawnLoopIterations());
}
