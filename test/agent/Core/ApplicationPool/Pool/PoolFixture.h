// The pool tests' fixture: a pool with self-checks on over the dummy spawn
// method (its delay and concurrency settable), debugging support for
// stepping the spawn loop, a log file at debug level, and checkouts whose
// callbacks are recorded. Every checkout's callback must be called exactly
// once, never by a thread holding the pool lock; TearDown drops the test's
// sessions, destroys the pool and checks that.
#ifndef _CORVANE_TEST_POOL_FIXTURE_H_
#define _CORVANE_TEST_POOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <ConfigKit/ConfigKit.h>
#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/Session.h>
#include <Core/SpawningKit/Factory.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <SpawningKitTestContext.h>
#include <StrIntTools/StrIntUtils.h>
#include <TestSupport.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace PoolTests {

using namespace ApplicationPool2;

// One checkout and what its callback was given.
class Checkout {
public:
	explicit Checkout(Pool *_pool)
		: pool(_pool)
		{ }

	GetCallback callback() {
		GetCallback cb;
		cb.func = record;
		cb.userData = this;
		return cb;
	}

	// Waits (up to 10 s, so that a hang fails instead of blocking) for the
	// callback.
	bool waitCalled() {
		boost::unique_lock<boost::mutex> l(mutex);
		return cond.wait_for(l, boost::chrono::seconds(10),
			[this]() { return calls > 0; });
	}

	bool called() {
		boost::lock_guard<boost::mutex> l(mutex);
		return calls > 0;
	}

	SessionPtr session() {
		boost::lock_guard<boost::mutex> l(mutex);
		return sessionValue;
	}

	std::string errorMessage() {
		boost::lock_guard<boost::mutex> l(mutex);
		return errorValue == nullptr ? std::string() : std::string(errorValue->what());
	}

	ExceptionPtr error() {
		boost::lock_guard<boost::mutex> l(mutex);
		return errorValue;
	}

	pid_t pid() {
		return session()->getPid();
	}

	// Drops the session (closing it) outside this object's mutex. The
	// pool thread that called back may still hold its copy for a moment:
	// wait for it (up to 10 s), so that the close happens here and now.
	void release() {
		SessionPtr s;
		{
			boost::lock_guard<boost::mutex> l(mutex);
			s.swap(sessionValue);
		}
		Session *session = static_cast<Session *>(s.get());
		for (int i = 0; session != nullptr && session->getRefcount() > 1 && i < 10000; i++) {
			usleep(1000);
		}
		s.reset();
	}

	int callCount() {
		boost::lock_guard<boost::mutex> l(mutex);
		return calls;
	}

	bool calledUnderPoolLock() {
		boost::lock_guard<boost::mutex> l(mutex);
		return underLock;
	}

private:
	Pool *pool;
	boost::mutex mutex;
	boost::condition_variable cond;
	int calls = 0;
	bool underLock = false;
	SessionPtr sessionValue;
	ExceptionPtr errorValue;

	static void record(const SessionPtr &session, const ExceptionPtr &e, void *userData) {
		Checkout *self = static_cast<Checkout *>(userData);
		bool locked = self->pool->syncher.heldByCurrentThread();
		boost::lock_guard<boost::mutex> l(self->mutex);
		self->calls++;
		self->underLock = self->underLock || locked;
		EXPECT_TRUE((session != nullptr) != (e != nullptr));
		self->sessionValue = session;
		self->errorValue = e;
		self->cond.notify_all();
	}
};

class PoolTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;
	TestSupport::SpawningKitTestContext kit;
	std::string appRoot;
	std::unique_ptr<LoggingKit::Context> logContext;
	std::unique_ptr<Context> context;
	PoolPtr pool;
	std::deque<std::unique_ptr<Checkout>> checkouts;
	// Spawn error pages go into the test's directory.
	TestSupport::TmpdirInside tmpdirInside;

	PoolTest()
		: kit(true),
		  appRoot(dir.file("app")),
		  tmpdirInside(dir)
	{
		qel::setup_syscall_interruption_support();
		mkdir(appRoot.c_str(), 0755);
		Json::Value logConfig;
		logConfig["target"] = dir.file("log");
		logConfig["level"] = "debug";
		// Assertion messages stay on standard error, for the death tests.
		logConfig["redirect_stderr"] = false;
		logContext.reset(new LoggingKit::Context(logConfig, ConfigKit::DummyTranslator()));
		LoggingKit::context = logContext.get();
	}

	~PoolTest() {
		LoggingKit::context = nullptr;
	}

	void SetUp() override {
		context.reset(new Context());
		context->spawningKitFactory = std::make_shared<SpawningKit::Factory>(kit.context.get());
		context->finalize();
		pool = std::make_shared<Pool>(context.get());
		pool->initDebugging();
	}

	void TearDown() override {
		if (pool == nullptr) {
			return;
		}
		for (std::unique_ptr<Checkout> &checkout: checkouts) {
			checkout->release();
		}
		pool->destroy();
		for (std::unique_ptr<Checkout> &checkout: checkouts) {
			EXPECT_EQ(1, checkout->callCount());
			EXPECT_FALSE(checkout->calledUnderPoolLock());
		}
		pool.reset();
	}

	Options options(const char *groupName = "app") {
		Options o;
		o.appRoot = appRoot;
		o.appGroupName = groupName;
		o.spawnMethod = "dummy";
		return o;
	}

	Checkout &get(const Options &o) {
		checkouts.push_back(std::unique_ptr<Checkout>(new Checkout(pool.get())));
		Checkout &checkout = *checkouts.back();
		pool->asyncGet(o, checkout.callback());
		return checkout;
	}

	// A checkout that must get a session.
	Checkout &getSession(const Options &o) {
		Checkout &checkout = get(o);
		EXPECT_TRUE(checkout.waitCalled());
		EXPECT_EQ("", checkout.errorMessage());
		return checkout;
	}

	// Also usable under the pool lock (inside eventually()).
	GroupPtr group(const char *name = "app") {
		if (pool->syncher.heldByCurrentThread()) {
			return pool->getGroup(name);
		}
		PoolLock l(pool->syncher);
		return pool->getGroup(name);
	}

	// Polls `condition` under the pool lock for up to 10 s.
	bool eventually(const std::function<bool ()> &condition) {
		for (int i = 0; i < 1000; i++) {
			{
				PoolLock l(pool->syncher);
				if (condition()) {
					return true;
				}
			}
			qel::syscalls::usleep(10000);
		}
		return false;
	}

	// Waits until the group has `count` enabled processes and no spawn runs.
	bool settled(const char *name, int count) {
		return eventually([&]() {
			GroupPtr g = pool->getGroup(name);
			return g != nullptr && g->enabledCount == count && !g->spawning();
		});
	}

	std::string log() {
		return TestSupport::readFile(dir.file("log"));
	}

	bool logContains(const std::string &text) {
		return log().find(text) != std::string::npos;
	}

	// Spawn-loop stepping through the debugging support.
	void stepSpawnLoop() {
		pool->debugSupport->spawning = true;
	}

	bool receive(const std::string &name) {
		unsigned long long timeout = 10000000;
		return pool->debugSupport->debugger->recv(name, &timeout) != nullptr;
	}

	void send(const std::string &name) {
		pool->debugSupport->messages->send(name);
	}
};

} // namespace PoolTests

#endif
