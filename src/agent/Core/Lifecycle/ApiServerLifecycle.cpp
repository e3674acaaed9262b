/*
 * Builds the administrative API server on a background event loop of its own and takes it through
 * listening, running and shutdown. createApiServer() has to come first, since the later steps look
 * at the server pointer it leaves in the working objects. Shutdown crosses threads: a function
 * posted to the API loop shuts the server down there, and the finished callback then reports to
 * serverShutdownFinished().
 */
#include "Core/Lifecycle/ApiServerLifecycle.h"
#include <memory>
#include <BackgroundEventLoop.h>
#include <LoggingKit/Logging.h>
#include <SafeLibev.h>
#include "Core/ApiServer/ApiServer.h"
#include "Core/Lifecycle/ConfigChange.h"
#include "Core/Lifecycle/Runtime.h"

namespace Core {

void
createApiServer() {
	WorkingObjects *wo = workingObjects;
	if ((*coreConfig)["api_server_addresses"].empty()) {
		return;
	}
	const Json::Value effective = coreConfig->inspectEffectiveValues();
	ApiWorkingObjects &awo = wo->apiWorkingObjects;
	awo.bgloop = new BackgroundEventLoop(true, true);
	awo.serverKitContext = new ServerKit::Context(coreSchema->apiServerKit.schema,
		effective, coreSchema->apiServerKit.translator);
	// The context gets both loops before it is initialized, which ties it and the server built on
	// it to the API loop.
	awo.serverKitContext->libev = awo.bgloop->safe;
	awo.serverKitContext->libuv = awo.bgloop->libuvLoop;
	awo.serverKitContext->initialize();

	// Owned locally until initialize() has succeeded, so the working objects never point to a
	// half-built server.
	std::unique_ptr<ApiServer::ApiServer> server(new ApiServer::ApiServer(
		awo.serverKitContext, coreSchema->apiServer.schema, effective,
		coreSchema->apiServer.translator));
	for (ThreadWorkingObjects &thread: wo->threadWorkingObjects) {
		server->controllers.push_back(thread.controller);
	}
	server->appPool = wo->appPool;
	server->exitEvent = &wo->exitEvent;
	server->configAccess.inspect = inspectConfig;
	server->configAccess.create = createConfigChangeRequest;
	server->configAccess.prepare = asyncPrepareConfigChange;
	server->configAccess.commit = asyncCommitConfigChange;
	server->configAccess.free = freeConfigChangeRequest;
	server->shutdownFinishedCallback = apiServerShutdownFinished;
	try {
		server->initialize();
	} catch (...) {
		// Only a server that has finished its shutdown may be destroyed.
		server->shutdownFinishedCallback = nullptr;
		// The callback is cleared because this server has not yet taken its share of the shutdown
		// counter.
		server->shutdown(true);
		throw;
	}
	awo.apiServer = server.release();
	wo->shutdownCounter.fetch_add(1, std::memory_order_relaxed);
}

void
startApiServerListening() {
	WorkingObjects *wo = workingObjects;
	if (wo->apiWorkingObjects.apiServer == nullptr) {
		return;
	}
	// The list of descriptors ends at the first -1, or at the array's limit when every slot is
	// used.
	for (unsigned int i = 0; i < MAX_SERVER_ADDRESSES && wo->apiServerFds[i] != -1; i++) {
		wo->apiWorkingObjects.apiServer->listen(wo->apiServerFds[i]);
	}
}

void
startApiServerLoop() {
	ApiWorkingObjects &awo = workingObjects->apiWorkingObjects;
	if (awo.apiServer != nullptr) {
		awo.bgloop->start("API event loop", 0);
	}
}

void
postApiServerShutdown() {
	ApiWorkingObjects &awo = workingObjects->apiWorkingObjects;
	if (awo.apiServer != nullptr) {
		// The server's work runs on the API loop's thread, so its shutdown is handed to that
		// thread instead of being called from here.
		awo.bgloop->safe->runLater(shutdownApiServer);
	}
}

void
shutdownApiServer() {
	workingObjects->apiWorkingObjects.apiServer->shutdown(false);
}

void
apiServerShutdownFinished(ApiServer::ApiServer *server) {
	(void) server;
	P_DEBUG("API server shutdown finished");
	serverShutdownFinished();
}

void
stopApiServerLoop() {
	ApiWorkingObjects &awo = workingObjects->apiWorkingObjects;
	if (awo.apiServer != nullptr) {
		awo.bgloop->stop();
	}
}

} // namespace Core
