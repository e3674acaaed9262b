// The spawner factory (methods, the shared dummy spawner, its interruptible
// delay, the smart-spawning decision) and the dummy spawner's fabricated
// results, also from several threads at once.
#include <gtest/gtest.h>
#include <atomic>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <boost/thread/mutex.hpp>

#include <Core/SpawningKit/DummySpawner.h>
#include <Core/SpawningKit/DirectSpawner.h>
#include <Core/SpawningKit/Factory.h>
#include <Core/SpawningKit/SmartSpawner.h>
#include <Exceptions.h>
#include <SpawningKitTestContext.h>
#include <StrIntTools/StrIntUtils.h>
#include <TestSupport.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

using namespace SpawningKit;
using namespace std;

namespace {

// Gives each test a context with debug support and an empty application directory. `dir` must stay
// declared before `appRoot`, whose initializer uses it: members are initialized in the order of
// declaration.
class FactoryAndDummyTest: public ::testing::Test {
protected:
	TestSupport::SpawningKitTestContext kit;
	TestSupport::TempDir dir;
	string appRoot;

	FactoryAndDummyTest()
		: kit(true),
		  appRoot(dir.file("app"))
	{
		qel::setup_syscall_interruption_support();
		mkdir(appRoot.c_str(), 0755);
	}

	ApplicationPool2::Options dummyOptions(const char *groupName = "") {
		ApplicationPool2::Options options;
		options.appRoot = appRoot;
		options.appGroupName = groupName;
		options.spawnMethod = "dummy";
		return options;
	}
};

TEST_F(FactoryAndDummyTest, SpawnMethods) {
	Factory factory(kit.context.get());
	ApplicationPool2::Options options = dummyOptions();
	SpawnerPtr first = factory.create(options);
	SpawnerPtr second = factory.create(options);
	EXPECT_NE(nullptr, dynamic_cast<DummySpawner *>(first.get()));
	// Dummy spawners are shared: both calls and getDummySpawner() give the same object, so its
	// counters run on across calls.
	EXPECT_EQ(first, second);
	EXPECT_EQ(first, factory.getDummySpawner());

	// Method names must match exactly. Case is not folded, spaces are not trimmed, and an empty
	// name has no default.
	for (const char *method: { "Smart", "DUMMY", "", "smart " }) {
		options.spawnMethod = method;
		try {
			factory.create(options);
			// Reached only if create() did not throw.
			ADD_FAILURE() << method;
		} catch (const ArgumentException &e) {
			EXPECT_EQ(string("Unknown spawn method '") + method + "'", e.what());
		}
	}
	// "smart" is a request, not a guarantee: application types without a preloader get a direct
	// spawner and no error.
	struct Row {
		const char *method;
		const char *appType;
		bool direct;
	} rows[] = {
		{ "direct", "rack", true },
		{ "conservative", "python", true },
		{ "smart", "python", true },
		{ "smart-lv2", "nodejs", true },
		{ "smart", "meteor", true },
		// A preloader serves these.
		{ "smart", "rack", false },
		{ "smart-lv2", "ruby", false },
	};
	for (const Row &row: rows) {
		options.spawnMethod = row.method;
		options.appType = row.appType;
		if (row.direct) {
			SpawnerPtr spawner = factory.create(options);
			EXPECT_NE(nullptr, dynamic_cast<DirectSpawner *>(spawner.get()))
				<< row.method << " " << row.appType;
			// The first spawner is still held here, so the second cannot happen to reuse its
			// address and compare equal.
			EXPECT_NE(spawner, factory.create(options)) << "one per call";
		} else {
			SpawnerPtr spawner = factory.create(options);
			SmartSpawner *smart = dynamic_cast<SmartSpawner *>(spawner.get());
			ASSERT_NE(nullptr, smart) << row.method << " " << row.appType;
			EXPECT_TRUE(endsWith(smart->getPreloaderCommandString(), "/rack-preloader.rb"))
				<< smart->getPreloaderCommandString();
			EXPECT_TRUE(spawner->cleanable());
			// Creating the spawner costs no process; the preloader starts with the first spawn.
			EXPECT_EQ(-1, smart->getPreloaderPid()) << "started before the first spawn";
		}
	}
}

TEST_F(FactoryAndDummyTest, DummyDelayIsInterruptible) {
	// Long enough that the thread cannot finish by itself within the test. The product, 60000000,
	// still fits an int.
	kit.debugSupport.dummySpawnDelay = 60 * 1000 * 1000;
	Factory factory(kit.context.get());
	ApplicationPool2::Options options = dummyOptions();
	std::atomic<bool> interrupted(false), returned(false);
	qel::thread thread([&] {
		try {
			// The delay is part of create(), so no spawn is needed to reach it.
			factory.create(options);
			returned = true;
		} catch (const qel::thread_interrupted &) {
			interrupted = true;
		}
	}, "dummy delay test");
	// There is no wait for the thread to reach the delay, so an interruption requested earlier
	// must still take effect there.
	thread.interrupt_and_join();
	EXPECT_TRUE(interrupted);
	EXPECT_FALSE(returned);
}

// An empty command means that no preloader is used. The type must be exactly "ruby" or "rack";
// "Ruby" and an empty type do not qualify. For those two, a Corvanefile.json that declares the
// Vindra protocol switches the preloader off, while an explicit false changes nothing.
TEST_F(FactoryAndDummyTest, SmartSpawningDecision) {
	Factory factory(kit.context.get());
	string preloader = kit.resourceLocator.getHelperScriptsDir() + "/rack-preloader.rb";
	struct Case {
		const char *appType;
		const char *appLocalConfig;
		bool usesPreloader;
	} cases[] = {
		{ "ruby", nullptr, true },
		{ "rack", nullptr, true },
		{ "python", nullptr, false },
		{ "nodejs", nullptr, false },
		{ "meteor", nullptr, false },
		{ "", nullptr, false },
		{ "Ruby", nullptr, false },
		{ "ruby", "{\"app_supports_vindra_protocol\": false}", true },
		// The preloader would take the place of the app's own command.
		{ "ruby", "{\"app_supports_vindra_protocol\": true}", false },
	};
	for (const Case &c: cases) {
		string configFile = appRoot + "/Corvanefile.json";
		// The directory is shared by all cases, so the file of the previous case must go first. On
		// the first pass there is none, and the failing unlink is harmless.
		unlink(configFile.c_str());
		if (c.appLocalConfig != nullptr) {
			TestSupport::writeFile(configFile, c.appLocalConfig);
		}
		ApplicationPool2::Options options;
		options.appRoot = appRoot;
		options.appType = c.appType;
		options.ruby = "/opt/ruby/bin/ruby";
		vector<string> command = factory.getSmartSpawnerPreloaderCommand(options);
		// The command is the interpreter from the options followed by the script, as separate
		// elements with no shell quoting.
		if (c.usesPreloader) {
			EXPECT_EQ((vector<string> { "/opt/ruby/bin/ruby", preloader }), command) << c.appType;
		} else {
			EXPECT_TRUE(command.empty()) << c.appType << " " << (c.appLocalConfig ? c.appLocalConfig : "");
		}
	}
}

TEST_F(FactoryAndDummyTest, DummyResultsAcrossGroups) {
	kit.debugSupport.dummyConcurrency = 1;
	Factory factory(kit.context.get());
	const char *groups[] = { "group a", "group b", "group a" };
	for (int i = 0; i < 3; i++) {
		ApplicationPool2::Options options = dummyOptions(groups[i]);
		Result result = factory.create(options)->spawn(options);
		// PIDs are counted per spawner and not per group: the third spawn goes back to "group a"
		// and still gets 3.
		EXPECT_EQ(i + 1, result.pid);
		EXPECT_EQ("gupid-" + to_string(i + 1), result.gupid);
		EXPECT_EQ(Result::DUMMY, result.type);
		EXPECT_EQ(-1, result.stdinFd);
		EXPECT_EQ(-1, result.stdoutAndErrFd);
		// A dummy spawn takes no time by definition: start and end are the same reading on both
		// clocks.
		EXPECT_EQ(result.spawnStartTime, result.spawnEndTime);
		EXPECT_EQ(result.spawnStartTimeMonotonic, result.spawnEndTimeMonotonic);
		EXPECT_GT(result.spawnStartTime, 0u);
		ASSERT_EQ(1u, result.sockets.size());
		EXPECT_EQ("tcp://127.0.0.1:1234", result.sockets[0].address);
		EXPECT_EQ("session", result.sockets[0].protocol);
		EXPECT_EQ("", result.sockets[0].description);
		EXPECT_EQ(1, result.sockets[0].concurrency);
		EXPECT_TRUE(result.sockets[0].acceptHttpRequests);
	}

	DummySpawnerPtr dummy = factory.getDummySpawner();
	EXPECT_TRUE(dummy->cleanable());
	// Still zero after three spawns, as the dummy spawner does not record its use.
	EXPECT_EQ(0u, dummy->lastUsed());
	dummy->cleanup();
	dummy->cleanup();
	// Each cleanup() call is counted, even when nothing was spawned in between.
	EXPECT_EQ(2, dummy->cleanCount);
	// Changed after the spawner was created, and the next result shows it: the value is looked up
	// at each spawn. Zero is passed on as it is and not replaced by a default.
	kit.debugSupport.dummyConcurrency = 0;
	ApplicationPool2::Options options = dummyOptions();
	Result next = dummy->spawn(options);
	EXPECT_EQ(4, next.pid);
	EXPECT_EQ(0, next.sockets[0].concurrency);

	Config config;
	Json::Value extraArgs;
	// The method has to arrive in both places, the config and the extra arguments.
	dummy->setConfigFromAppPoolOptions(&config, extraArgs, options);
	EXPECT_EQ("dummy", config.spawnMethod.toString());
	EXPECT_EQ("dummy", extraArgs["spawn_method"].asString());

	options.raiseInternalError = true;
	EXPECT_THROW(dummy->spawn(options), RuntimeException);
	options.raiseInternalError = false;
	// The spawn that threw used up no number: the last successful one got 4, this one gets 5.
	EXPECT_EQ(5, dummy->spawn(options).pid);
}

// Debug support is optional. Without it the concurrency falls back to 1, and a spawner built
// without the factory begins its own count at 1.
TEST_F(FactoryAndDummyTest, DummyWithoutDebugSupport) {
	kit.context->debugSupport = nullptr;
	DummySpawner dummy(kit.context.get());
	ApplicationPool2::Options options = dummyOptions();
	Result result = dummy.spawn(options);
	EXPECT_EQ(1, result.pid);
	EXPECT_EQ(1, result.sockets[0].concurrency);
}

TEST_F(FactoryAndDummyTest, ConcurrentSpawnsNeverShareAPid) {
	Factory factory(kit.context.get());
	const int THREADS = 8, SPAWNS = 40;
	boost::mutex lock;
	set<pid_t> pids;
	std::atomic<int> failures(0);
	vector<unique_ptr<qel::thread>> threads;
	for (int t = 0; t < THREADS; t++) {
		// `t` is captured by value because the loop goes on changing it. The rest is captured by
		// reference and outlives the threads, which are joined below.
		threads.emplace_back(new qel::thread([&, t] {
			ApplicationPool2::Options options = dummyOptions(t % 2 ? "odd" : "even");
			for (int i = 0; i < SPAWNS; i++) {
				try {
					pid_t pid = factory.create(options)->spawn(options).pid;
					// Taken only after the spawn has returned, so the lock guards the set and does
					// not serialize the calls under test.
					boost::mutex::scoped_lock l(lock);
					pids.insert(pid);
				} catch (...) {
					// No exception may leave the thread function; failures are counted and checked
					// after the join.
					failures++;
				}
			}
		}, "dummy spawner " + to_string(t)));
	}
	for (auto &thread: threads) {
		thread->join();
	}
	EXPECT_EQ(0, failures.load());
	// The set drops duplicates, so 8 times 40 spawns must leave 320 entries. With 1 as the
	// smallest and 320 as the largest, the numbers are also free of gaps.
	EXPECT_EQ((size_t) THREADS * SPAWNS, pids.size());
	EXPECT_EQ(1, *pids.begin());
	EXPECT_EQ(THREADS * SPAWNS, *pids.rbegin());
}

} // namespace
