// The core's live configuration change across real controller threads:
// the two phases and their step counts, errors that change nothing (also
// those thrown by a component while it prepares), the log lines without
// secrets, and overlapping changes that are serialised so that neither is
// lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <BackgroundEventLoop.h>
#include <LogFile.h>
#include <SpawningKitTestContext.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>
#include "Core/Lifecycle/ConfigChange.h"
#include "Core/Lifecycle/Runtime.h"

using namespace std;
using namespace Core;

namespace {

// Waits for one phase's callback.
struct PhaseWaiter {
	mutex lock;
	condition_variable cond;
	bool done = false;
	vector<ConfigKit::Error> errors;
	std::thread::id callbackThread;

	// The errors are stored before `done` is set, all under the lock, so a waiter that saw `done`
	// can read them without locking. Notifying under the lock keeps that waiter from returning,
	// and destroying this object, while notify_all still runs.
	void finished(const vector<ConfigKit::Error> &e) {
		lock_guard<mutex> l(lock);
		errors = e;
		callbackThread = this_thread::get_id();
		done = true;
		cond.notify_all();
	}

	// The predicate covers a callback that came before the wait began, as well as spurious
	// wakeups. False means that 10 seconds passed without the callback.
	bool wait() {
		unique_lock<mutex> l(lock);
		return cond.wait_for(l, chrono::seconds(10), [this]() { return done; });
	}
};

// Builds the core's global objects anew for each test, with two controller threads and a pool.
// Member order matters: `poolContext` is destroyed before `spawningKit`, whose context its factory
// points to, and `dir` goes last because the log file lies in it.
struct ConfigChangeTest: public testing::Test {
	TestSupport::TempDir dir;
	unique_ptr<TestSupport::LogFile> log;
	WrapperRegistry::Registry registry;
	TestSupport::SpawningKitTestContext spawningKit;
	unique_ptr<ApplicationPool2::Context> poolContext;

	ConfigChangeTest() {
		// Signal handling belongs to the process and not to a fixture, so it is set up once,
		// however many tests run.
		static bool processSetUp = false;
		if (!processSetUp) {
			// Stopping a loop interrupts its thread with a signal.
			qel::setup_syscall_interruption_support();
			signal(SIGPIPE, SIG_IGN);
			processSetUp = true;
		}
		registry.finalize();
	}

	// The order follows the dependencies: the schema needs the registry, the store needs the
	// schema, the pool needs the store and the working objects, and the threads need all of them.
	void SetUp() override {
		string logPath = dir.path() + "/log";
		log.reset(new TestSupport::LogFile(logPath, "debug"));
		coreWrapperRegistry = &registry;
		coreSchema = new Schema(&registry);
		Json::Value initial;
		initial["corvane_root"] = "/opt/corvane";
		initial["log_level"] = "debug";
		initial["log_target"] = logPath;
		// The value that the tests of rejected changes expect to find again.
		initial["max_pool_size"] = 1;
		initial["controller_threads"] = 2;
		initial["multi_app"] = true;
		coreConfig = new ConfigKit::Store(*coreSchema, initial);
		workingObjects = new WorkingObjects();
		createPool();
		for (unsigned int i = 0; i < 2; i++) {
			workingObjects->threadWorkingObjects.push_back(createThread(i + 1));
		}
	}

	// Takes everything down in reverse. A controller is shut down through its loop while that
	// still runs; only after the loop has stopped are the controller, its context and the loop
	// deleted, each before the one it uses.
	void TearDown() override {
		WorkingObjects *wo = workingObjects;
		for (ThreadWorkingObjects &two: wo->threadWorkingObjects) {
			Controller *c = two.controller;
			two.bgloop->safe->runSync([c]() { c->shutdown(true); });
			two.bgloop->stop();
			delete two.controller;
			delete two.serverKitContext;
			delete two.bgloop;
		}
		wo->threadWorkingObjects.clear();
		// The pool is destroyed only now that no controller is left to use it.
		wo->appPool->destroy();
		wo->appPool.reset();
		delete wo;
		workingObjects = nullptr;
		// The store was built on the schema, so it is deleted first.
		delete coreConfig;
		coreConfig = nullptr;
		delete coreSchema;
		coreSchema = nullptr;
		log.reset();
	}

	void createPool() {
		poolContext.reset(new ApplicationPool2::Context());
		poolContext->spawningKitFactory = std::make_shared<SpawningKit::Factory>(
			spawningKit.context.get());
		poolContext->setAgentConfig(*coreConfig);
		poolContext->finalize();
		// The deleter does nothing because the fixture's `poolContext` owns the object; a real one
		// would free it twice.
		workingObjects->appPoolContext = shared_ptr<ApplicationPool2::Context>(
			poolContext.get(), [](ApplicationPool2::Context *) { });
		workingObjects->appPool = make_shared<ApplicationPool2::Pool>(poolContext.get());
		workingObjects->appPool->initialize();
		workingObjects->appPool->setMax(1);
	}

	// As the core builds a controller thread.
	ThreadWorkingObjects createThread(unsigned int threadNumber) {
		Json::Value effective = coreConfig->inspectEffectiveValues();
		Json::Value contextConfig = effective;
		// The component is given the core's configuration together with a translator, so its own
		// key must be entered under the name that the core uses for it.
		contextConfig[coreSchema->controllerServerKit.translator.reverseTranslateOne(
			"secure_mode_password")] = "secret";
		Json::Value controllerConfig = effective;
		controllerConfig[coreSchema->controller.translator.reverseTranslateOne(
			"thread_number")] = threadNumber;
		ThreadWorkingObjects two;
		two.bgloop = new BackgroundEventLoop(true, true);
		two.serverKitContext = new ServerKit::Context(coreSchema->controllerServerKit.schema,
			contextConfig, coreSchema->controllerServerKit.translator);
		// The context gets its loops before it is initialized, and the loop is started last, when
		// the controller is fully wired.
		two.serverKitContext->libev = two.bgloop->safe;
		two.serverKitContext->libuv = two.bgloop->libuvLoop;
		two.serverKitContext->initialize();
		two.controller = new Controller(two.serverKitContext, coreSchema->controller.schema,
			controllerConfig, coreSchema->controller.translator);
		two.controller->resourceLocator = &spawningKit.resourceLocator;
		two.controller->wrapperRegistry = &registry;
		two.controller->appPool = workingObjects->appPool;
		two.controller->initialize();
		two.bgloop->start("Test controller " + to_string(threadNumber));
		return two;
	}

	// One whole change: prepare, then commit when it reported no errors.
	vector<ConfigKit::Error> change(const Json::Value &updates) {
		// One request object carries the change through both phases. The waiters live on this
		// stack and the callbacks refer to them, so each phase is waited for before going on.
		ConfigChangeRequest *req = createConfigChangeRequest();
		PhaseWaiter prepared;
		asyncPrepareConfigChange(updates, req,
			[&](const vector<ConfigKit::Error> &e, ConfigChangeRequest *) {
				prepared.finished(e);
			});
		EXPECT_TRUE(prepared.wait());
		if (prepared.errors.empty()) {
			PhaseWaiter committed;
			asyncCommitConfigChange(req, [&](ConfigChangeRequest *) {
				committed.finished(vector<ConfigKit::Error>());
			});
			EXPECT_TRUE(committed.wait());
		}
		// Reached with and without a commit, so a rejected request is released as well.
		freeConfigChangeRequest(req);
		return prepared.errors;
	}

	string logText() {
		return TestSupport::readFile(dir.path() + "/log");
	}

	Controller &controller(unsigned int i) {
		return *workingObjects->threadWorkingObjects[i].controller;
	}
};

TEST_F(ConfigChangeTest, InvalidValueChangesNothingAndNamesTheKey) {
	Json::Value updates;
	updates["max_pool_size"] = 0;
	vector<ConfigKit::Error> errors = change(updates);
	ASSERT_FALSE(errors.empty());
	EXPECT_NE(ConfigKit::toString(errors).find("max_pool_size"), string::npos);
	// Still the initial value, so the rejected 0 never got into the store.
	EXPECT_EQ((*coreConfig)["max_pool_size"].asUInt(), 1u);
	string text = logText();
	EXPECT_NE(text.find("Error changing configuration: "), string::npos);
	EXPECT_NE(text.find("\nThe proposed configuration was: "), string::npos);
	// Failed at the store: no thread was asked.
	EXPECT_EQ(text.find("asyncPrepareConfigChangeForController("), string::npos);
}

TEST_F(ConfigChangeTest, ValidChangeReachesEveryThreadAndThePool) {
	Json::Value updates;
	updates["max_pool_size"] = 2;
	updates["show_version_in_header"] = false;
	updates["spawn_failure_backoff_initial"] = 3;
	updates["spawn_failure_backoff_max"] = 7;
	updates["max_saved_error_pages"] = 4;
	ASSERT_TRUE(change(updates).empty());
	EXPECT_EQ(inspectConfig()["max_pool_size"]["user_value"].asUInt(), 2u);
	EXPECT_EQ(workingObjects->appPool->max, 2u);
	// The configuration gives seconds and the pool keeps microseconds: 3 becomes 3000000 and 7
	// becomes 7000000.
	EXPECT_EQ(workingObjects->appPool->spawnFailureBackoffInitial, 3000000u);
	EXPECT_EQ(workingObjects->appPool->spawnFailureBackoffMax, 7000000u);
	EXPECT_EQ(workingObjects->appPoolContext->getMaxErrorPages(), 4u);
	EXPECT_EQ(workingObjects->appPoolContext->getAgentConfig()["max_pool_size"].asUInt(), 2u);
	for (unsigned int i = 0; i < 2; i++) {
		EXPECT_FALSE(controller(i).requestConfig->showVersionInHeader) << i;
		// The thread number is set per controller and is not among the updates, so a change must
		// leave it as it was.
		EXPECT_EQ(controller(i).getThreadNumber(), i + 1);
	}
	string text = logText();
	EXPECT_NE(text.find("Changing configuration: "), string::npos);
	// Own step plus two threads, in each phase.
	for (const char *step: { "asyncPrepareConfigChangeForController(",
		"asyncCommitConfigChangeForController(" })
	{
		size_t n = 0;
		for (size_t pos = text.find(step); pos != string::npos; pos = text.find(step, pos + 1)) {
			n++;
		}
		EXPECT_EQ(n, 2u) << step;
	}
	// The own step completes first, under the lock that the threads wait for.
	EXPECT_NE(text.find("counter 2 -> 1"), string::npos);
	EXPECT_NE(text.find("counter 1 -> 0"), string::npos);
	// With three steps the counter starts at 3. A thread logging "3 -> 2" would mean that it was
	// counted before the own step.
	EXPECT_EQ(text.find("counter 3 -> 2"), string::npos);
}

TEST_F(ConfigChangeTest, SecretsAreFilteredInTheLogLines) {
	Json::Value updates;
	updates["controller_secure_headers_password"] = "hunter2-headers";
	Json::Value account;
	account["user"] = "admin";
	account["password"] = "hunter2-account";
	account["level"] = "full";
	updates["api_server_authorizations"].append(account);
	// The pool size of 0 gets the first change rejected and the 3 further down lets the second
	// through, so the log lines of both outcomes are searched. Both passwords start with
	// "hunter2", so one search finds either.
	updates["max_pool_size"] = 0;
	change(updates);
	updates["max_pool_size"] = 3;
	change(updates);
	string text = logText();
	EXPECT_NE(text.find("Preparing configuration change: "), string::npos);
	EXPECT_NE(text.find("[FILTERED]"), string::npos);
	EXPECT_EQ(text.find("hunter2"), string::npos);
}

TEST_F(ConfigChangeTest, ALogTargetThatCannotBeOpenedRejectsTheChangeAndHoldsUpNoOther) {
	const string missing = dir.path() + "/no-such-dir/core.log";
	Json::Value updates;
	updates["log_target"]["path"] = missing;
	updates["max_pool_size"] = 2;
	vector<ConfigKit::Error> errors = change(updates);
	ASSERT_FALSE(errors.empty());
	EXPECT_NE(ConfigKit::toString(errors).find(missing), string::npos);
	// The pool size was valid by itself, but a change is applied as a whole or not at all.
	EXPECT_EQ((*coreConfig)["max_pool_size"].asUInt(), 1u);

	// Changes are serialised, so a rejected one that kept its turn would block this one until the
	// wait times out.
	Json::Value next;
	next["max_pool_size"] = 3;
	EXPECT_TRUE(change(next).empty());
	EXPECT_EQ((*coreConfig)["max_pool_size"].asUInt(), 3u);
	EXPECT_NE(logText().find("Changing configuration: "), string::npos);
}

// The two changes touch different keys. If one were prepared from a configuration without the
// other and committed after it, it would put the other key's old value back. The values differ in
// every round (10 and 100, then 11 and 101), so a lost change cannot be hidden by the previous
// round's result.
TEST_F(ConfigChangeTest, OverlappingChangesOnTwoThreadsAreBothApplied) {
	for (int round = 0; round < 10; round++) {
		Json::Value a, b;
		a["max_pool_size"] = 10 + round;
		b["pool_idle_time"] = 100 + round;
		std::thread first([&]() { EXPECT_TRUE(change(a).empty()); });
		std::thread second([&]() { EXPECT_TRUE(change(b).empty()); });
		first.join();
		second.join();
		EXPECT_EQ((*coreConfig)["max_pool_size"].asInt(), 10 + round);
		EXPECT_EQ((*coreConfig)["pool_idle_time"].asInt(), 100 + round);
	}
}

} // namespace
