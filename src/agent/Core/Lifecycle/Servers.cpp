// The core's long-lived objects and its main loop: the random generator,
// the spawning kit, the application pool, one event loop, server-kit
// context and request controller per controller thread, their listening
// sockets (directly, or through the accept load balancer with more than one
// thread), and the start of every loop thread. Main thread only.
#include "Core/Lifecycle/Runtime.h"
#include "Core/Lifecycle/LongRunningConnectionsAbort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <boost/thread.hpp>

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Lifecycle/ApiServerLifecycle.h"
#include "Core/Lifecycle/CpuAffinity.h"
#include "Core/SpawningKit/Factory.h"
#include "Core/SpawningKit/Handshake/WorkDir.h"
#include "Shared/Fundamentals/Context.h"

namespace Core {

using namespace std;

static const unsigned int RANDOM_CHECK_SIZE = 16;

// Draws two strings of 16 bytes and compares them. With a working source they match by chance once
// in 2^128 times, so a match is taken as a source that repeats itself, and the start fails.
static void
createRandomGenerator() {
	workingObjects->randomGenerator = std::make_shared<RandomGenerator>();
	string first = workingObjects->randomGenerator->generateByteString(RANDOM_CHECK_SIZE);
	string second = workingObjects->randomGenerator->generateByteString(RANDOM_CHECK_SIZE);
	if (first == second) {
		throw RuntimeException("Your random number device, /dev/urandom, appears to be"
			" broken. It doesn't seem to be returning random data. Please fix this.");
	}
}

// Needs the random generator and the spawning kit's schema in workingObjects. The fields are
// filled in before finalize() is called.
static void
createSpawningKitContext() {
	WorkingObjects *wo = workingObjects;
	const ConfigKit::Store &config = *coreConfig;
	wo->spawningKitContext = std::make_shared<SpawningKit::Context>(
		wo->spawningKitContextSchema);
	SpawningKit::Context *context = wo->spawningKitContext.get();
	context->resourceLocator = Agent::Fundamentals::context->resourceLocator;
	context->wrapperRegistry = coreWrapperRegistry;
	context->randomGenerator = wo->randomGenerator;
	context->integrationMode = config["integration_mode"].asString();
	context->instanceDir = config["instance_dir"].isNull() ? string()
		: config["instance_dir"].asString();
	// A null or empty setting stays an empty string instead of being turned into a path.
	if (!context->instanceDir.empty()) {
		context->instanceDir = absolutizePath(context->instanceDir);
	}
	context->spawnDir = config["spawn_dir"].asString();
	context->finalize();
	// A core of this instance that was killed in the middle of a spawn
	// left its work directories behind; nothing else would remove them.
	SpawningKit::HandshakeWorkDir::removeLeftoversOfGoneCores(context->instanceDir);
}

// The factory and the pool get plain pointers to their contexts, while workingObjects keeps the
// owning references. The pool must be in workingObjects before applyPoolConfig runs, because that
// function finds it there.
static void
createApplicationPool() {
	WorkingObjects *wo = workingObjects;
	const ConfigKit::Store &config = *coreConfig;
	wo->appPoolContext = std::make_shared<ApplicationPool2::Context>(
		config["old_routing"].asBool());
	wo->appPoolContext->spawningKitFactory = std::make_shared<SpawningKit::Factory>(
		wo->spawningKitContext.get());
	wo->appPoolContext->setAgentConfig(config);
	wo->appPoolContext->finalize();

	wo->appPool = std::make_shared<ApplicationPool2::Pool>(wo->appPoolContext.get());
	wo->appPool->initialize();
	applyPoolConfig(config);
	wo->appPool->abortLongRunningConnectionsCallback = abortLongRunningConnections;
}

void
applyPoolConfig(const ConfigKit::Store &config) {
	WorkingObjects *wo = workingObjects;
	wo->appPool->setMax(config["max_pool_size"].asUInt());
	// The casts widen the value before the multiplication. A setting of 5000 gives 5,000,000,000,
	// which is over the 32-bit limit of 4,294,967,295 and would wrap in unsigned int arithmetic.
	wo->appPool->setMaxIdleTime((unsigned long long) config["pool_idle_time"].asUInt()
		* 1000000ULL);
	wo->appPool->setSpawnFailureBackoff(
		(boost::uint64_t) config["spawn_failure_backoff_initial"].asUInt() * 1000000ULL,
		(boost::uint64_t) config["spawn_failure_backoff_max"].asUInt() * 1000000ULL);
	wo->appPool->enableSelfChecking(config["pool_selfchecks"].asBool());
	wo->appPoolContext->setMaxErrorPages(config["max_saved_error_pages"].asUInt());
}

// Stores each object in the caller's structure as soon as it is constructed, so that after an
// exception the caller can see what exists and free it. The order is fixed: the context takes its
// loops from bgloop, and the controller is constructed with the initialized context.
static void
buildControllerThread(ThreadWorkingObjects &two, const Json::Value &contextConfig,
	const Json::Value &controllerConfig)
{
	two.bgloop = new BackgroundEventLoop(true, true);
	two.serverKitContext = new ServerKit::Context(coreSchema->controllerServerKit.schema,
		contextConfig, coreSchema->controllerServerKit.translator);
	two.serverKitContext->libev = two.bgloop->safe;
	two.serverKitContext->libuv = two.bgloop->libuvLoop;
	two.serverKitContext->initialize();

	two.controller = new Controller(two.serverKitContext, coreSchema->controller.schema,
		controllerConfig, coreSchema->controller.translator,
		&coreSchema->controllerSingleAppMode.schema, workingObjects->singleAppModeConfigJson,
		coreSchema->controllerSingleAppMode.translator);
	two.controller->resourceLocator = Agent::Fundamentals::context->resourceLocator;
	two.controller->wrapperRegistry = coreWrapperRegistry;
	two.controller->appPool = workingObjects->appPool;
	two.controller->shutdownFinishedCallback = controllerShutdownFinished;
	two.controller->initialize();
}

// Builds one thread's loop, context and controller from two copies of the effective configuration,
// each with one value added. On success the caller takes over the three pointers; on failure they
// are freed here and the exception goes on.
static ThreadWorkingObjects
createControllerThread(unsigned int threadNumber) {
	const Json::Value effective = coreConfig->inspectEffectiveValues();
	Json::Value contextConfig = effective;
	// The configuration uses the core's key names, which the translator maps to the component's
	// own. An added value must therefore be stored under the core's name, which
	// reverseTranslateOne finds.
	contextConfig[coreSchema->controllerServerKit.translator.reverseTranslateOne(
		"secure_mode_password")] = workingObjects->secureHeadersPassword;
	Json::Value controllerConfig = effective;
	controllerConfig[coreSchema->controller.translator.reverseTranslateOne("thread_number")] =
		threadNumber;

	// The catch block relies on these pointers being null until they are assigned.
	ThreadWorkingObjects two;
	try {
		buildControllerThread(two, contextConfig, controllerConfig);
	} catch (...) {
		// The start fails; the objects built so far belong to no one yet.
		if (two.controller != nullptr) {
			// Not one of the servers whose shutdown the core counts.
			two.controller->shutdownFinishedCallback = nullptr;
			two.controller->shutdown(true);
		}
		// Reverse order of construction, since the controller uses the context and the context
		// uses the loops. Deleting a null pointer does nothing.
		delete two.controller;
		delete two.serverKitContext;
		delete two.bgloop;
		throw;
	}
	return two;
}

// Numbers the controllers from 1, while their index in threadWorkingObjects starts at 0. At least
// one thread must be configured, because the signal watchers go on the first loop.
static void
createControllers() {
	WorkingObjects *wo = workingObjects;
	unsigned int threads = (*coreConfig)["controller_threads"].asUInt();
	wo->threadWorkingObjects.reserve(threads);
	for (unsigned int i = 0; i < threads; i++) {
		ThreadWorkingObjects two = createControllerThread(i + 1);
		// Counted only once the controller is complete; controllerShutdownFinished takes the count
		// back. Relaxed order is enough because the controller loops do not run yet.
		wo->shutdownCounter.fetch_add(1, std::memory_order_relaxed);
		wo->threadWorkingObjects.push_back(two);
	}
}

// The balancer gives new connections to the first threads while they have
// time to spare, and a thread that is too busy gives kept-alive ones to
// the next (ServerKit/ThreadLoadBoard.h). Before the loops run.
static void
placeConnectionsByLoad() {
	WorkingObjects *wo = workingObjects;
	vector<ThreadWorkingObjects> &threads = wo->threadWorkingObjects;
	wo->loadBoard.reset(new ServerKit::ThreadLoadBoard(threads.size()));
	// The index i means the same thread in the meters, in loadBoardThread and in the balancer's
	// server list, so these must keep one order.
	for (unsigned int i = 0; i < threads.size(); i++) {
		wo->loadBoard->meter(i).install(threads[i].bgloop->loop);
		Controller *controller = threads[i].controller;
		controller->loadBoard = wo->loadBoard.get();
		controller->loadBoardThread = i;
		controller->loadBoardServers = wo->loadBalancer.servers;
	}
	wo->loadBalancer.loadBoard = wo->loadBoard.get();
}

// With one thread the controller accepts connections itself; with more, the balancer accepts them
// and hands them to the controllers. The descriptors fill their array from the front, so the first
// -1 ends the list.
static void
connectListeners() {
	WorkingObjects *wo = workingObjects;
	vector<ThreadWorkingObjects> &threads = wo->threadWorkingObjects;
	for (unsigned int i = 0; i < MAX_SERVER_ADDRESSES && wo->controllerFds[i] != -1; i++) {
		if (threads.size() == 1) {
			threads[0].controller->listen(wo->controllerFds[i]);
		} else {
			wo->loadBalancer.listen(wo->controllerFds[i]);
		}
	}
	for (ThreadWorkingObjects &thread: threads) {
		thread.controller->createSpareClients();
	}
	if (threads.size() > 1) {
		wo->loadBalancer.servers.reserve(threads.size());
		for (ThreadWorkingObjects &thread: threads) {
			wo->loadBalancer.servers.push_back(thread.controller);
		}
		// Must follow the filling of the server list, which is assigned from here to each
		// controller.
		placeConnectionsByLoad();
	}
	startApiServerListening();
}

// Each step uses what earlier ones left in workingObjects: the spawning kit takes the random
// generator, the pool takes the spawning kit, the controllers take the pool, and the listeners
// need the controllers. The controller loops start later, in mainLoop.
void
initializeNonPrivilegedWorkingObjects() {
	setenv("SERVER_SOFTWARE", (*coreConfig)["server_software"].asCString(), 1);
	createRandomGenerator();
	createSpawningKitContext();
	createApplicationPool();
	createControllers();
	registerSignalWatchers(workingObjects->threadWorkingObjects[0].bgloop->loop);
	createApiServer();
	connectListeners();
}

// Index 0 is shown as thread 1 in the thread's name and the log. The CPU is bound after the start
// because the native handle belongs to the running thread; a failure costs only the affinity and
// is logged.
static void
startControllerLoop(unsigned int index, bool affine, unsigned int cpuCount) {
	ThreadWorkingObjects &thread = workingObjects->threadWorkingObjects[index];
	thread.bgloop->start("Main event loop: thread " + toString(index + 1), 0);
	if (!affine) {
		return;
	}
	unsigned int cpu = cpuForControllerThread(index, cpuCount);
	P_DEBUG("Setting CPU affinity of core thread " << index + 1 << " to CPU " << cpu + 1);
	int e = bindThreadToCpu(thread.bgloop->getNativeHandle(), cpu);
	if (e != 0) {
		P_WARN("Cannot set CPU affinity on core thread " << index + 1 << ": "
			<< strerror(e) << " (errno=" << e << ")");
	}
}

// Starts the controller loops before the balancer, so that the threads are running when it begins
// to hand out connections. Returns after waitForExitEvent has seen the graceful shutdown through.
void
mainLoop() {
	// hardware_concurrency() returns 0 when the number is unknown; the count is then taken as 1.
	unsigned int cpuCount = std::max(1u, boost::thread::hardware_concurrency());
	bool affine = cpuAffinityWanted((*coreConfig)["controller_cpu_affine"].asBool(), cpuCount);
	WorkingObjects *wo = workingObjects;
	for (unsigned int i = 0; i < wo->threadWorkingObjects.size(); i++) {
		startControllerLoop(i, affine, cpuCount);
	}
	startApiServerLoop();
	if (wo->threadWorkingObjects.size() > 1) {
		wo->loadBalancer.start();
	}
	waitForExitEvent();
}

} // namespace Core
