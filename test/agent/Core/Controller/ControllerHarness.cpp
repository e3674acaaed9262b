/*
 * Runs real request controllers on background loops inside the test process and stands in for the
 * pool they ask for sessions. A client connection passes through the balancer to a controller,
 * whose checkout is recorded and then reaches TestPool::asyncGet(); the callback delivers a
 * TestSession or an exception, and the controller initiates, uses and closes the session. Loop
 * threads, answering threads and the test's thread share the pool's lists and counters under its
 * lock, and callbacks are run without that lock. Clients can connect only after start(), and
 * stop() settles outstanding checkouts before it shuts the controllers down.
 */
#include "ControllerHarness.h"
#include "../SpawningKit/ErrorPages/ErrorPageFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <stdexcept>
#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <qel/syscalls.h>
#include "Core/SpawningKit/Factory.h"

namespace ControllerTest {

using namespace std;
using namespace ApplicationPool2;

std::atomic<int> TestSession::destroyed(0);

TestSession::TestSession(const string &_protocol, Socket *_socket, bool _breaksKeptConnection)
	: protocol(_protocol),
	  apiKey("aaaaaaaaaaaaaaaa"),
	  socket(_socket),
	  breaksKeptConnection(_breaksKeptConnection)
{
	if (socket == nullptr) {
		// Both ends stay open, and only the far end's sending direction is shut below. The
		// controller can thus still write its request and then reads end of file.
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == -1) {
			throw runtime_error("socketpair failed");
		}
		// No application answers: the controller reads end of file.
		shutdown(fds[1], SHUT_WR);
	}
}

bool
TestSession::initiate() {
	if (socket == nullptr) {
		return true;
	}
	// The return value says whether the connection is already up; false means that the
	// non-blocking connect is still under way. The edge set is taken out of the connection and
	// kept for connectionEdgeSet().
	connection = socket->checkoutConnection();
	parkedIn = connection.takeEdgeSet();
	// Only a connection that has served before is broken. initiateWithNewConnection() has no such
	// step, so a second attempt over a fresh connection can succeed.
	if (breaksKeptConnection && connection.servedBefore) {
		shutdown(connection.fd, SHUT_WR);
	}
	return connection.connectedImmediately;
}

bool
TestSession::initiateWithNewConnection() {
	if (socket == nullptr) {
		return true;
	}
	connection = socket->checkoutNewConnection();
	parkedIn = connection.takeEdgeSet();
	return connection.connectedImmediately;
}

void
TestSession::unref() const {
	// fetch_sub() returns the count before the subtraction, so 1 marks the last reference. The
	// session then deletes itself and must therefore have been made with new.
	if (refcount.fetch_sub(1) == 1) {
		// As the pool's sessions: the last reference closes an open one
		// as unsuccessful.
		if (!closed) {
			const_cast<TestSession *>(this)->close(false, false);
		}
		delete this;
	}
}

TestSession::~TestSession() {
	closeSocketPair();
	destroyed.fetch_add(1);
}

void
TestSession::closeSocketPair() {
	// Called from both close() and the destructor. Setting the descriptors to -1 keeps the second
	// call from closing a number that has since been given to another file.
	if (fds[0] != -1) {
		::close(fds[0]);
		::close(fds[1]);
		fds[0] = fds[1] = -1;
	}
}

void
TestSession::close(bool success, bool keepAlive) {
	closed = true;
	closedSuccessfully = success;
	// On the thread that used it, as the pool's sessions close their
	// connection: the last reference may go on the pool's thread, after
	// the controller's loop has stopped watching the descriptor but
	// before it has told the kernel.
	closeSocketPair();
	// Hands the connection back to its socket with the outcome and the wish to keep it alive.
	// Clearing the descriptor afterwards means that a repeated close() does not check it in twice.
	if (socket != nullptr && connection.fd != -1) {
		connection.fail = !success;
		connection.wantKeepAlive = keepAlive;
		socket->checkinConnection(connection);
		connection.fd = -1;
	}
}

TestPoolContext::TestPoolContext(SpawningKit::Context *spawningContext) {
	poolContext.spawningKitFactory = std::make_shared<SpawningKit::Factory>(
		spawningContext != nullptr ? spawningContext : spawningKit.context.get());
	poolContext.finalize();
}

TestPool::TestPool(SpawningKit::Context *spawningContext)
	: TestPoolContext(spawningContext),
	  ApplicationPool2::Pool(&poolContext)
	{ }

TestPool::~TestPool() {
	// Answering threads use this object's lists and sockets, so they are joined before anything is
	// taken down.
	joinThreads();
	for (auto &socket: sockets) {
		socket->closeAllConnections();
	}
	destroy();
}

void
TestPool::asyncGet(const Options &options, const GetCallback &callback, bool lockNow,
	ActionList *callerActions)
{
	// REAL leaves before the counters, so neither `askedCount` nor throwingFromCheckout applies to
	// it.
	if (answer == REAL) {
		ApplicationPool2::Pool::asyncGet(options, callback, lockNow, callerActions);
		return;
	}
	{
		lock_guard<mutex> l(lock);
		askedCount++;
		// With a value of 3, checkouts 1 and 2 are answered and the third and later ones throw.
		// Checkouts that end up held or get an error count too, and the guard releases the lock as
		// the exception leaves.
		if (throwingFromCheckout != 0 && askedCount >= throwingFromCheckout) {
			throw RuntimeException("the pool cannot take the checkout");
		}
	}
	if (answer == HOLD) {
		lock_guard<mutex> l(lock);
		held.push_back(callback);
	} else if (fromThread) {
		lock_guard<mutex> l(lock);
		// The callback is captured by value because the caller's reference may be gone when the
		// thread runs. The thread is stored so that joinThreads() can wait for it.
		threads.emplace_back([this, callback]() { respond(callback); });
	} else {
		// The lock must be free here: respond() can reach newSession(), which takes it, and a
		// std::mutex cannot be locked twice by one thread.
		respond(callback);
	}
}

void
TestPool::respond(const GetCallback &callback) {
	// `answer` is read again here, so an answer from a thread follows the value at the time it
	// runs.
	switch (answer.load()) {
	case QUEUE_FULL:
		callback(SessionPtr(), ExceptionPtr(new RequestQueueFullException(1)));
		break;
	case OTHER_ERROR:
		callback(SessionPtr(), ExceptionPtr(new RuntimeException(errorMessage)));
		break;
	case SPAWN_ERROR:
		callback(SessionPtr(), ExceptionPtr(new SpawningKit::SpawnException(
			TestSupport::makeSpawnError())));
		break;
	default:
		callback(SessionPtr(newSession()), ExceptionPtr());
		break;
	}
}

TestSession *
TestPool::newSession() {
	lock_guard<mutex> l(lock);
	unsigned int index = checkoutCount++;
	if (appAddresses.empty()) {
		return new TestSession(sessionProtocol);
	}
	// With two addresses, checkouts 0, 1 and 2 use addresses 0, 1 and 1. Sockets are made on first
	// use and then kept, which lets later sessions find idle connections.
	index = std::min<unsigned int>(index, appAddresses.size() - 1);
	while (sockets.size() <= index) {
		// The texts live in appAddresses and sessionProtocol.
		sockets.emplace_back(new Socket(4242, appAddresses[sockets.size()], sessionProtocol,
			"main", 4, true));
	}
	return new TestSession(sessionProtocol, sockets[index].get(), breaksKeptConnections);
}

int
TestPool::connectionsMade(unsigned int index) {
	lock_guard<mutex> l(lock);
	// The socket for an address does not exist until a checkout has needed it.
	if (index >= sockets.size()) {
		return 0;
	}
	boost::lock_guard<boost::mutex> l2(sockets[index]->connectionPoolLock);
	return sockets[index]->totalConnections;
}

unsigned int
TestPool::checkouts() {
	lock_guard<mutex> l(lock);
	// Goes up in newSession() only, so checkouts answered with an error or handled by REAL are not
	// included.
	return checkoutCount;
}

unsigned int
TestPool::heldCount() {
	lock_guard<mutex> l(lock);
	return held.size();
}

void
TestPool::answerHeld() {
	vector<GetCallback> callbacks;
	{
		lock_guard<mutex> l(lock);
		// Taking the list out under the lock lets the callbacks run without it, as newSession()
		// needs it. A checkout held meanwhile goes to the emptied list and waits for the next
		// call.
		callbacks.swap(held);
	}
	thread answerer([&callbacks, this]() {
		for (const GetCallback &callback: callbacks) {
			callback(SessionPtr(newSession()), ExceptionPtr());
		}
	});
	// Joining before the return also keeps `callbacks`, captured by reference, alive for the
	// thread.
	answerer.join();
}

void
TestPool::joinThreads() {
	vector<thread> toJoin;
	{
		lock_guard<mutex> l(lock);
		// Joined outside the lock, since a thread still on its way to newSession() needs the lock
		// to finish.
		toJoin.swap(threads);
	}
	for (thread &t: toJoin) {
		t.join();
	}
}

void
TestController::asyncGetFromApplicationPool(Core::Request *req, const GetCallback &callback) {
	// Recorded before the call goes on, so a checkout that throws is recorded as well. The lock is
	// needed because the controllers share one recorder across their loop threads, and the
	// persisted copy does not depend on the request's lifetime.
	if (recorder != nullptr) {
		lock_guard<mutex> l(recorder->lock);
		recorder->options.push_back(req->poolOptions.copyAndPersist());
		recorder->connectTimeouts.push_back(req->connectTimeout);
	}
	Core::Controller::asyncGetFromApplicationPool(req, callback);
}

ControllerHarness::ControllerHarness(const Json::Value &_config,
	const std::shared_ptr<TestPool> &_pool)
	: pool(_pool != nullptr ? _pool : std::make_shared<TestPool>()),
	  appPool(pool),
	  config(_config),
	  resourceLocator(TestSupport::sourceRoot())
{
	registry.finalize();
}

ControllerHarness::~ControllerHarness() {
	stop();
}

Json::Value
ControllerHarness::controllerConfig(unsigned int threadNumber) const {
	Json::Value doc = config.get("controller", Json::Value(Json::objectValue));
	// The thread number replaces any given one; the remaining keys are filled in only when absent.
	doc["thread_number"] = threadNumber;
	if (!doc.isMember("default_server_name")) {
		doc["default_server_name"] = "localhost";
	}
	if (!doc.isMember("default_server_port")) {
		doc["default_server_port"] = 80;
	}
	if (!doc.isMember("default_user")) {
		doc["default_user"] = "root";
	}
	return doc;
}

void
ControllerHarness::start() {
	static bool processSetUp = false;
	if (!processSetUp) {
		qel::setup_syscall_interruption_support();
		// Without this, writing to a peer that has closed would kill the whole test process
		// instead of returning an error.
		signal(SIGPIPE, SIG_IGN);
		processSetUp = true;
	}
	schema.reset(new Core::ControllerSchema());
	singleAppSchema.reset(new Core::ControllerSingleAppModeSchema(&registry));
	contextSchema.reset(new ServerKit::Schema());
	unsigned int threads = config.get("threads", 1).asUInt();
	recorder.options.clear();
	recorder.connectTimeouts.clear();

	for (unsigned int i = 0; i < threads; i++) {
		loops.emplace_back(new BackgroundEventLoop(true, true));
		Json::Value contextConfig;
		contextConfig["secure_mode_password"] = config.get("secure_mode_password", "secret");
		const Json::Value &extra = config["context"];
		// Applied after the password, so a "secure_mode_password" in "context" wins over the
		// top-level one.
		for (const string &key: extra.getMemberNames()) {
			contextConfig[key] = extra[key];
		}
		contexts.emplace_back(new ServerKit::Context(*contextSchema, contextConfig));
		ServerKit::Context *context = contexts.back().get();
		context->libev = loops.back()->safe;
		context->libuv = loops.back()->libuvLoop;
		context->initialize();
		controllers.emplace_back(new TestController(context, *schema, controllerConfig(i + 1),
			ConfigKit::DummyTranslator(), singleAppSchema.get(),
			config.get("single_app", Json::Value(Json::objectValue))));
		TestController *controller = controllers.back().get();
		if (config.get("record_checkouts", true).asBool()) {
			controller->recorder = &recorder;
		}
		controller->resourceLocator = &resourceLocator;
		controller->wrapperRegistry = &registry;
		controller->appPool = appPool;
		try {
			controller->initialize();
		} catch (...) {
			// Never started: the servers may only be destroyed shut down.
			for (auto &c: controllers) {
				c->shutdown(true);
			}
			controllers.clear();
			throw;
		}
	}

	socketPath = dir.file("core.sock");
	unixFd = createUnixServer(socketPath, 0, true, __FILE__, __LINE__);
	// Port 0 lets the kernel pick a free port, which getsockname() then reads back for
	// connectTcp().
	tcpFd = createTcpServer("127.0.0.1", 0, 0, __FILE__, __LINE__);
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	getsockname(tcpFd, (struct sockaddr *) &addr, &len);
	port = ntohs(addr.sin_port);

	balancer.reset(new ServerKit::AcceptLoadBalancer<Core::Controller>());
	for (auto &controller: controllers) {
		balancer->servers.push_back(controller.get());
	}
	balancer->listen(unixFd);
	balancer->listen(tcpFd);
	// The loops run before the balancer starts accepting, so an accepted client meets a working
	// controller.
	for (unsigned int i = 0; i < loops.size(); i++) {
		loops[i]->start("Main event loop: thread " + to_string(i + 1), 0);
	}
	balancer->start();
	started = true;
}

void
ControllerHarness::stop() {
	// After a start() that threw, `started` is still false and only the clean-up below runs.
	if (!loops.empty() && started) {
		// Outstanding checkouts are answered while the loops still run, so no request is left
		// waiting for a session. The balancer then stops before the controllers, so that none is
		// handed a new client during its shutdown.
		pool->answerHeld();
		pool->joinThreads();
		balancer->shutdown();
		for (unsigned int i = 0; i < controllers.size(); i++) {
			onLoop(i, [this, i]() { controllers[i]->shutdown(true); });
			// Shutdown goes on after the call returns, so the state is polled up to 5000 times
			// with 1 ms between. It is read on the controller's own loop, the thread that changes
			// it.
			for (int tries = 0; tries < 5000; tries++) {
				bool finished = false;
				onLoop(i, [&]() {
					finished = controllers[i]->serverState
						== Core::Controller::FINISHED_SHUTDOWN;
				});
				if (finished) {
					break;
				}
				usleep(1000);
			}
		}
		for (auto &loop: loops) {
			loop->stop();
		}
	}
	started = false;
	// Users go before what they use: the balancer points to the controllers, these to their
	// contexts, and these to the loops.
	balancer.reset();
	controllers.clear();
	contexts.clear();
	loops.clear();
	if (unixFd != -1) {
		::close(unixFd);
		unlink(socketPath.c_str());
		unixFd = -1;
	}
	if (tcpFd != -1) {
		::close(tcpFd);
		tcpFd = -1;
	}
}

int
ControllerHarness::connectUnix() {
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	// Copying one byte less than the field into zeroed memory keeps the path terminated.
	strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
	if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1) {
		::close(fd);
		throw runtime_error("cannot connect to " + socketPath);
	}
	struct timeval tv = { 30, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

int
ControllerHarness::connectTcp() {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1) {
		::close(fd);
		throw runtime_error("cannot connect to port " + to_string(port));
	}
	struct timeval tv = { 30, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return fd;
}

vector<Options>
ControllerHarness::recordedOptions() {
	lock_guard<mutex> l(recorder.lock);
	// The copy is made under the lock, so the caller can read it while controllers go on
	// recording.
	return recorder.options;
}

vector<unsigned int>
ControllerHarness::recordedConnectTimeouts() {
	lock_guard<mutex> l(recorder.lock);
	return recorder.connectTimeouts;
}

void
ControllerHarness::onLoop(unsigned int index, const function<void()> &func) {
	loops[index]->safe->runSync(func);
}

} // namespace ControllerTest
