/*
 * Starts the shared record empty and, at the end, deletes what its raw pointers hold. The checker
 * and collector go first, then for each thread the controller, its context and its loop, and last
 * the same three for the API server.
 */
#include "Core/Lifecycle/WorkingObjects.h"
#include "Core/ApiServer/ApiServer.h"

namespace Core {

WorkingObjects::WorkingObjects()
	: exitEvent(__FILE__, __LINE__, "WorkingObjects: exitEvent"),
	  allClientsDisconnectedEvent(__FILE__, __LINE__,
		"WorkingObjects: allClientsDisconnectedEvent"),
	  terminationCount(0),
	  shutdownCounter(0),
	  prestarterThread(nullptr)
{
	// 0 is a valid descriptor, so -1 marks an unused slot.
	for (unsigned int i = 0; i < MAX_SERVER_ADDRESSES; i++) {
		controllerFds[i] = -1;
		apiServerFds[i] = -1;
	}
}

WorkingObjects::~WorkingObjects() {
	// A qel::thread's destructor does not join.
	delete prestarterThread;
	securityUpdateChecker.reset();
	telemetryCollector.reset();
	for (ThreadWorkingObjects &thread: threadWorkingObjects) {
		delete thread.controller;
		delete thread.serverKitContext;
		delete thread.bgloop;
	}
	delete apiWorkingObjects.apiServer;
	delete apiWorkingObjects.serverKitContext;
	delete apiWorkingObjects.bgloop;
}

} // namespace Core
