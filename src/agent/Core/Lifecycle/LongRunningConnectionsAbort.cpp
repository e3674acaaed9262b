/*
 * Posts a disconnect request for one process to each controller's loop and returns without waiting
 * for them.
 */
#include "Core/Lifecycle/LongRunningConnectionsAbort.h"

#include <string>
#include <boost/bind/bind.hpp>

#include <LoggingKit/Logging.h>
#include "Core/Lifecycle/Runtime.h"

namespace Core {

static void
abortLongRunningConnectionsOnController(Controller *controller, const std::string &gupid) {
	controller->disconnectLongRunningConnections(gupid);
}

void
abortLongRunningConnections(const ApplicationPool2::ProcessPtr &process) {
	// Taken as a string and copied into each posted call, so those calls do not depend on the
	// process object still existing when they run.
	std::string gupid = process->getGupid().toString();
	P_NOTICE("Checking whether to disconnect long-running connections for process "
		<< process->getPid() << ", application " << process->getGroupName());
	for (ThreadWorkingObjects &thread: workingObjects->threadWorkingObjects) {
		thread.bgloop->safe->runLater(boost::bind(abortLongRunningConnectionsOnController,
			thread.controller, gupid));
	}
}

} // namespace Core
