/*
 * Sets up and tears down the watchdog's shared state. Construction gives descriptors and flags
 * their "nothing yet" values; destruction stops the API server loop before freeing what runs on
 * it.
 */
#include <unistd.h>
#include "Watchdog/WorkingObjects.h"
#include <BackgroundEventLoop.h>
#include <ServerKit/Context.h>
#include "Watchdog/ApiServer.h"
#include "Watchdog/ApiServerLoop.h"

namespace Watchdog {

WorkingObjects *workingObjects = nullptr;

// The pid is taken here, so the object must be created after daemonising. The JSON members start
// as empty containers, not null.
WorkingObjects::WorkingObjects()
	: errorEvent(__FILE__, __LINE__, "WorkingObjects: errorEvent"),
	  exitEvent(__FILE__, __LINE__, "WorkingObjects: exitEvent"),
	  operatorSignalEvent(__FILE__, __LINE__, "WorkingObjects: operatorSignalEvent"),
	  defaultUid(0),
	  defaultGid(0),
	  startupReportFile(-1),
	  lockFile(-1),
	  cleanupPidsKilled(false),
	  pidFileDeleted(false),
	  watchdogPid(getpid()),
	  subAgentConfig(Json::objectValue),
	  controllerAddresses(Json::arrayValue),
	  coreApiServerAddresses(Json::arrayValue),
	  coreApiServerAuthorizations(Json::arrayValue),
	  apiServerAddresses(Json::arrayValue),
	  apiServerAuthorizations(Json::arrayValue)
{
	// Zero is a valid descriptor, so -1 marks an unused slot.
	for (unsigned int i = 0; i < MAX_API_SERVER_FDS; i++) {
		apiServerFds[i] = -1;
	}
}

WorkingObjects::~WorkingObjects() {
	// A server may only be destroyed once shut down, also when start-up
	// failed before its loop ran.
	stopApiServerLoop(*this);
	// Users go before what they use: server, context, loop.
	apiServer.reset();
	serverKitContext.reset();
	eventLoop.reset();
	for (const CleanupPidfile &file : cleanupPidfiles) {
		if (file.dirFd != -1) {
			::close(file.dirFd);
		}
	}
}

} // namespace Watchdog
