// A randomised run of the pool with self-checks on: checkouts from several
// threads for more groups than the pool has places (some of whose
// applications fail to start), while an operator changes the limit, restarts
// and detaches groups, detaches and disables processes and collects idle
// ones. No self-check may fire and every checkout must be answered. The
// seed is fixed (CORVANE_POOL_STRESS_SEED replaces it) and printed first,
// so that a failure, an abort included, can be repeated.
#include "PoolFixture.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <qel/thread.h>

#include <Core/ApplicationPool/RestartMethod.h>

using namespace PoolTests;
using namespace std;

namespace {

const unsigned int DEFAULT_SEED = 20240611;
const int GROUP_COUNT = 6;
// Groups 0 and 1 fail to start.
const int FAILING_GROUPS = 2;
const int WORKERS = 6;
const int CHECKOUTS_PER_WORKER = 120;
const int OPERATIONS = 160;
const int ROUNDS = 2;

const char FAILURE_MESSAGE[] = "An internal error!";
const char DETACHED_MESSAGE[] = "The containing Group was detached.";

unsigned int
baseSeed() {
	const char *value = getenv("CORVANE_POOL_STRESS_SEED");
	return value != nullptr ? (unsigned int) strtoul(value, nullptr, 10) : DEFAULT_SEED;
}

// What the checkouts of one worker ended with.
struct WorkerRecord {
	vector<unique_ptr<Checkout>> checkouts;
	vector<string> faults;
	int sessions = 0;
	int spawnErrors = 0;
};

class CapacityStressTest: public PoolTest {
protected:
	vector<string> names;

	CapacityStressTest() {
		for (int i = 0; i < GROUP_COUNT; i++) {
			names.push_back("group" + toString(i));
		}
	}

	void SetUp() override {
		PoolTest::SetUp();
		// Spawns that take a moment, so that they overlap everything else.
		kit.debugSupport.dummySpawnerDelay = 500;
		// Any process idle for a millisecond may be collected.
		pool->setMaxIdleTime(1000);
	}

	void work(unsigned int workerSeed, WorkerRecord &record) {
		mt19937 rng(workerSeed);
		for (int i = 0; i < CHECKOUTS_PER_WORKER; i++) {
			int index = rng() % GROUP_COUNT;
			Options o = options(names[index].c_str());
			o.raiseInternalError = index < FAILING_GROUPS;
			o.minProcesses = rng() % 3;
			// Processes that go after a few requests.
			o.maxRequests = rng() % 4 == 0 ? 2 : 0;
			record.checkouts.emplace_back(new Checkout(pool.get()));
			Checkout &checkout = *record.checkouts.back();
			pool->asyncGet(o, checkout.callback());
			if (!checkout.waitCalled()) {
				record.faults.push_back("a checkout for " + names[index]
					+ " got no answer; the pool:\n" + poolState());
				return;
			}
			classify(checkout, index, record);
			if (checkout.session() != nullptr) {
				qel::syscalls::usleep(rng() % 300);
				checkout.release();
			}
		}
	}

	void classify(Checkout &checkout, int index, WorkerRecord &record) {
		string error = checkout.errorMessage();
		if (error.empty()) {
			record.sessions++;
			if (index < FAILING_GROUPS) {
				record.faults.push_back("a session from the failing " + names[index]);
			}
		} else if (error == FAILURE_MESSAGE && index < FAILING_GROUPS) {
			record.spawnErrors++;
		} else if (error != DETACHED_MESSAGE) {
			record.faults.push_back("a checkout for " + names[index] + " failed: " + error);
		}
	}

	void operate(unsigned int operatorSeed) {
		mt19937 rng(operatorSeed);
		for (int i = 0; i < OPERATIONS; i++) {
			const string &name = names[rng() % GROUP_COUNT];
			switch (rng() % 6) {
			case 0:
				pool->setMax(1 + rng() % 4);
				break;
			case 1: {
				Pool::RestartOptions restart;
				restart.uid = 0;
				restart.method = (RestartMethod) (rng() % 3);
				pool->restartGroupByName(name, restart);
				break;
			}
			case 2:
				pool->detachGroupByName(name);
				break;
			case 3: {
				ProcessPtr process = anyProcess(rng);
				if (process != nullptr) {
					pool->detachProcess(process);
				}
				break;
			}
			case 4: {
				ProcessPtr process = anyProcess(rng);
				if (process != nullptr) {
					pool->disableProcess(process->getGupid());
				}
				break;
			}
			default:
				pool->realGarbageCollect();
				break;
			}
			qel::syscalls::usleep(rng() % 2000);
		}
	}

	ProcessPtr anyProcess(mt19937 &rng) {
		ProcessList processes = pool->getProcesses();
		if (processes.empty()) {
			return ProcessPtr();
		}
		return processes[rng() % processes.size()];
	}

	string poolState() {
		return pool->inspect(Pool::InspectOptions::makeAuthorized());
	}

	void runRound(unsigned int roundSeed) {
		mt19937 seeds(roundSeed);
		vector<WorkerRecord> records(WORKERS);
		vector<unique_ptr<qel::thread>> threads;
		for (int i = 0; i < WORKERS; i++) {
			unsigned int workerSeed = seeds();
			threads.emplace_back(new qel::thread([this, workerSeed, &records, i]() {
				work(workerSeed, records[i]);
			}, "stress worker " + toString(i), 0));
		}
		unsigned int operatorSeed = seeds();
		operate(operatorSeed);
		for (unique_ptr<qel::thread> &thread: threads) {
			thread->join();
		}

		int sessions = 0, spawnErrors = 0;
		for (WorkerRecord &record: records) {
			for (const string &fault: record.faults) {
				ADD_FAILURE() << fault;
			}
			for (unique_ptr<Checkout> &checkout: record.checkouts) {
				EXPECT_EQ(1, checkout->callCount());
				EXPECT_FALSE(checkout->calledUnderPoolLock());
			}
			sessions += record.sessions;
			spawnErrors += record.spawnErrors;
		}
		// Both kinds of application were asked for and answered.
		EXPECT_GT(sessions, 0);
		EXPECT_GT(spawnErrors, 0);
		PoolLock l(pool->syncher);
		pool->fullVerifyInvariants();
		EXPECT_TRUE(pool->getWaitlist.empty() || pool->atFullCapacityUnlocked())
			<< pool->inspect(Pool::InspectOptions::makeAuthorized(), false);
	}
};

} // namespace

TEST_F(CapacityStressTest, EveryCheckoutIsAnsweredWhileCapacityChangesHands) {
	unsigned int seed = baseSeed();
	cerr << "Pool capacity stress seed: " << seed << endl;
	SCOPED_TRACE("seed " + toString(seed) + " (set CORVANE_POOL_STRESS_SEED to repeat)");
	for (int round = 0; round < ROUNDS; round++) {
		runRound(seed + round);
	}
}
