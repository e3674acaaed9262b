// The core agent's shared objects: Core::WorkingObjects (one per process,
// reached through `workingObjects`), with one Core::ThreadWorkingObjects per
// controller thread and the API server's Core::ApiWorkingObjects.
//
// Built on the main thread during start-up (Core/Lifecycle/Runtime.h), handed to
// the event-loop threads by mainLoop and torn down by cleanup. After the
// loops start, a controller and its context belong to their loop thread;
// the main thread then only reads the pointers.
#ifndef _CORVANE_CORE_LIFECYCLE_WORKING_OBJECTS_H_
#define _CORVANE_CORE_LIFECYCLE_WORKING_OBJECTS_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <boost/thread/mutex.hpp>
#include <ev.h>
#include <json/json.h>

#include <BackgroundEventLoop.h>
#include <FileDescriptor.h>
#include <RandomGenerator.h>
#include <ServerKit/AcceptLoadBalancer.h>
#include <ServerKit/Context.h>
#include <ServerKit/ThreadLoadBoard.h>
#include <qel/thread.h>
#include "Core/ApplicationPool/Context.h"
#include "Core/ApplicationPool/Pool.h"
#include "Core/Controller/Controller.h"
#include "Core/Config/Schema.h"
#include "Core/Lifecycle/OwnSocketFiles.h"
#include "Core/Lifecycle/PidFile.h"
#include "Core/SpawningKit/Context.h"
#include "Core/Telemetry/TelemetryCollector.h"
#include "Core/Telemetry/TelemetryCounterSource.h"
#include "Shared/SecurityUpdateChecker.h"

namespace Core {

namespace ApiServer {
class ApiServer;
}

// A plain record, copied into the list; the core deletes what it points to.
struct ThreadWorkingObjects {
	BackgroundEventLoop *bgloop;
	ServerKit::Context *serverKitContext;
	Controller *controller;

	ThreadWorkingObjects()
		: bgloop(nullptr),
		  serverKitContext(nullptr),
		  controller(nullptr)
		{ }
};

// The API server's loop, context and server, null while no API server
// exists (Core/Lifecycle/ApiServerLifecycle.h creates, starts and stops it).
struct ApiWorkingObjects {
	BackgroundEventLoop *bgloop;
	ServerKit::Context *serverKitContext;
	ApiServer::ApiServer *apiServer;

	ApiWorkingObjects()
		: bgloop(nullptr),
		  serverKitContext(nullptr),
		  apiServer(nullptr)
		{ }
};

struct WorkingObjects {
	int controllerFds[MAX_SERVER_ADDRESSES];
	int apiServerFds[MAX_SERVER_ADDRESSES];
	std::string secureHeadersPassword;
	// Guards the core's configuration store once threads run.
	boost::mutex configMutex;
	RandomGeneratorPtr randomGenerator;
	SpawningKit::Context::Schema spawningKitContextSchema;
	std::shared_ptr<SpawningKit::Context> spawningKitContext;
	std::shared_ptr<ApplicationPool2::Context> appPoolContext;
	ApplicationPool2::PoolPtr appPool;
	Json::Value singleAppModeConfigJson;
	// With more than one controller thread: how busy each one's loop is,
	// for the balancer and the controllers to place connections by.
	std::unique_ptr<ServerKit::ThreadLoadBoard> loadBoard;
	ServerKit::AcceptLoadBalancer<Controller> loadBalancer;
	std::vector<ThreadWorkingObjects> threadWorkingObjects;
	struct ev_signal sigintWatcher;
	struct ev_signal sigtermWatcher;
	struct ev_signal sigquitWatcher;
	struct ev_signal sighupWatcher;
	ApiWorkingObjects apiWorkingObjects;
	EventFd exitEvent;
	EventFd allClientsDisconnectedEvent;
	unsigned int terminationCount;
	std::atomic<int> shutdownCounter;
	qel::thread *prestarterThread;
	std::unique_ptr<SecurityUpdateChecker> securityUpdateChecker;
	std::unique_ptr<TelemetryCollector> telemetryCollector;

	// The telemetry collector's view of each controller, in thread order.
	std::vector<std::unique_ptr<TelemetryCounterSource>> telemetrySources;
	// The pid file this process wrote, if any.
	PidFile pidFile;
	// The Unix socket files of this process's listeners, removed again at
	// its end.
	OwnSocketFiles createdSocketFiles;

	WorkingObjects();
	~WorkingObjects();
	WorkingObjects(const WorkingObjects &) = delete;
	WorkingObjects &operator=(const WorkingObjects &) = delete;
};

} // namespace Core

#endif
