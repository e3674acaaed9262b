// The request controller harness: controllers built as the core builds
// them (one BackgroundEventLoop with libuv per thread, a server-kit context
// with "secure_mode_password", thread numbers from 1, one shared pool),
// fed through an AcceptLoadBalancer from a Unix socket and a loopback TCP
// port, configured by one JSON document.
//
// `TestPool` is the core's application pool (empty, with a spawner
// factory over this source tree) whose checkout the tests answer
// themselves: with a session over a real socket pair, a full queue or
// another error, on the asking thread or from a thread of its own, or it
// holds the checkout (a request waiting in the queue) until the test
// answers it. With the answer REAL (and a spawning context of the test's,
// RealApp/) the pool itself checks out and spawns real applications.
// Every controller records the options it asks the pool for, unless the
// configuration has "record_checkouts": false (benchmarks: the record
// grows with every request).
//
// start(), stop() and the accessors run on the test's thread.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_HARNESS_H_
#define _CORVANE_TEST_CORE_CONTROLLER_HARNESS_H_

#include <atomic>
#include <cassert>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <boost/shared_ptr.hpp>
#include <json/json.h>
#include <BackgroundEventLoop.h>
#include <ResourceLocator.h>
#include <ServerKit/AcceptLoadBalancer.h>
#include <ServerKit/Context.h>
#include <SpawningKitTestContext.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>
#include "Core/ApplicationPool/Context.h"
#include "Core/ApplicationPool/Socket.h"
#include "Core/Controller/Controller.h"

namespace ControllerTest {

// A session on one end of a socket pair whose other end sends nothing
// (the controller reads end of file from it), or a session over a real
// application socket: the pool's own Socket, with its non-blocking connect
// and idle-connection reuse. Counts its own destruction.
class TestSession: public ApplicationPool2::AbstractSession {
public:
	static std::atomic<int> destroyed;

	explicit TestSession(const std::string &protocol,
		ApplicationPool2::Socket *socket = nullptr, bool breaksKeptConnection = false);
	~TestSession();

	void ref() const override { refcount.fetch_add(1); }
	void unref() const override;
	bool initiate() override;
	bool initiateWithNewConnection() override;
	bool connectionServedBefore() const override { return connection.servedBefore; }
	long long connectionEdgeSet() const override { return parkedIn; }
	void keepEdgeRegistration(long long set) override { connection.edgeSet = set; }
	// As a pool session's, these hold only until the session is closed.
	int fd() const override {
		assert(!closed);
		return socket != nullptr ? connection.fd : fds[0];
	}
	StaticString getProtocol() const override { assert(!closed); return protocol; }
	pid_t getPid() const override { assert(!closed); return 4242; }
	StaticString getGupid() const override { assert(!closed); return "gupid-4242"; }
	unsigned int getStickySessionId() const override { assert(!closed); return 7; }
	const ApplicationPool2::ApiKey &getApiKey() const override {
		assert(!closed);
		return apiKey;
	}
	bool isClosed() const override { return closed; }
	void close(bool success, bool keepAlive) override;

	bool closedSuccessfully = false;

private:
	mutable std::atomic<int> refcount { 0 };
	std::string protocol;

	void closeSocketPair();
	ApplicationPool2::ApiKey apiKey;
	ApplicationPool2::Socket *socket;
	bool breaksKeptConnection;
	ApplicationPool2::Connection connection;
	long long parkedIn = -1;
	int fds[2] = { -1, -1 };
	bool closed = false;
};

// The pool's context, made before the pool that points to it.
struct TestPoolContext {
	TestSupport::SpawningKitTestContext spawningKit;
	ApplicationPool2::Context poolContext;

	// Spawns over `spawningContext` when given (a real application),
	// else over a context of this source tree.
	explicit TestPoolContext(SpawningKit::Context *spawningContext = nullptr);
};

class TestPool: private TestPoolContext, public ApplicationPool2::Pool {
public:
	enum Answer {
		SESSION,
		QUEUE_FULL,
		OTHER_ERROR,
		// A spawn error with a summary, id "err-1234" and diagnostics.
		SPAWN_ERROR,
		// Keep the callback until answerHeld().
		HOLD,
		// The pool itself checks out, spawning real processes.
		REAL
	};

	// Set before requests arrive.
	std::atomic<Answer> answer { SESSION };
	// Answer from a thread of the pool's own instead of inline.
	std::atomic<bool> fromThread { false };
	// When not 0: from the checkout of this number on (counted from 1),
	// asyncGet throws, as a pool that cannot take the checkout.
	std::atomic<unsigned int> throwingFromCheckout { 0 };
	// When set, a session given an idle connection shuts its writing side
	// down first, as if the process had closed the connection between the
	// checkout's look at it and the request's write.
	std::atomic<bool> breaksKeptConnections { false };
	std::string sessionProtocol = "http";
	std::string errorMessage = "something broke";
	// When set, sessions connect to these application sockets ("unix:"
	// path or "tcp://host:port"): checkout N to address min(N, last).
	// Set before requests arrive.
	std::vector<std::string> appAddresses;

	// Connections made to application socket `index` so far.
	int connectionsMade(unsigned int index);
	// Checkouts answered so far.
	unsigned int checkouts();

	explicit TestPool(SpawningKit::Context *spawningContext = nullptr);
	~TestPool();

	void asyncGet(const ApplicationPool2::Options &options,
		const ApplicationPool2::GetCallback &callback, bool lockNow,
		ApplicationPool2::ActionList *callerActions) override;
	SpawningKit::Context *getSpawningKitContext() const override {
		return spawningKit.context.get();
	}

	unsigned int heldCount();
	// Answers the held checkouts with sessions, from another thread, and
	// waits for that thread.
	void answerHeld();
	void joinThreads();

private:
	std::mutex lock;
	std::vector<ApplicationPool2::GetCallback> held;
	std::vector<std::thread> threads;
	std::vector<std::unique_ptr<ApplicationPool2::Socket>> sockets;
	unsigned int checkoutCount = 0;
	unsigned int askedCount = 0;

	TestSession *newSession();
	void respond(const ApplicationPool2::GetCallback &callback);
};

// Records the options of every checkout.
class TestController: public Core::Controller {
public:
	struct Recorder {
		std::mutex lock;
		std::vector<ApplicationPool2::Options> options;
		// The request's connect timeout at each checkout, in seconds.
		std::vector<unsigned int> connectTimeouts;
	};

	// Null: nothing is recorded.
	Recorder *recorder = nullptr;

	using Core::Controller::Controller;

protected:
	void asyncGetFromApplicationPool(Core::Request *req,
		const ApplicationPool2::GetCallback &callback) override;
};

class ControllerHarness {
public:
	// {"threads": 1, "secure_mode_password": "secret", "context": {more
	//  server-kit context keys},
	//  "controller": {controller keys}, "single_app": {single-app keys},
	//  "record_checkouts": true}
	// "thread_number", "default_server_name" and "default_server_port" are
	// set unless given.
	// `pool`: one made by the test (a real-application pool), or a new one.
	explicit ControllerHarness(const Json::Value &config,
		const std::shared_ptr<TestPool> &pool = nullptr);
	virtual ~ControllerHarness();

	// Throws what the controllers' construction and initialize() throw.
	void start();
	// Answers held checkouts, shuts every controller down on its loop,
	// stops the loops and closes the listeners. Idempotent.
	void stop();

	// Blocking client sockets whose reads give up after 30 seconds, so that
	// a hang fails the test instead of blocking it.
	int connectUnix();
	int connectTcp();
	std::vector<ApplicationPool2::Options> recordedOptions();
	std::vector<unsigned int> recordedConnectTimeouts();
	// Runs `func` on the loop of controller `index` and waits.
	void onLoop(unsigned int index, const std::function<void()> &func);
	Core::Controller &controller(unsigned int index) { return *controllers[index]; }
	unsigned int threadCount() const { return controllers.size(); }
	// The controllers' wrapper registry.
	WrapperRegistry::Registry &wrapperRegistry() { return registry; }

	std::shared_ptr<TestPool> pool;
	// The pool the controllers check sessions out of: `pool` unless
	// replaced before start() (RealPool/RealPoolHarness.h).
	ApplicationPool2::PoolPtr appPool;
	std::string socketPath;
	unsigned short port = 0;

private:
	Json::Value config;
	TestSupport::TempDir dir;
	ResourceLocator resourceLocator;
	WrapperRegistry::Registry registry;
	std::unique_ptr<Core::ControllerSchema> schema;
	std::unique_ptr<Core::ControllerSingleAppModeSchema> singleAppSchema;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::vector<std::unique_ptr<BackgroundEventLoop>> loops;
	std::vector<std::unique_ptr<ServerKit::Context>> contexts;
	std::vector<std::unique_ptr<TestController>> controllers;
	std::unique_ptr<ServerKit::AcceptLoadBalancer<Core::Controller>> balancer;
	TestController::Recorder recorder;
	int unixFd = -1;
	int tcpFd = -1;
	bool started = false;

	Json::Value controllerConfig(unsigned int threadNumber) const;
};

} // namespace ControllerTest

#endif
