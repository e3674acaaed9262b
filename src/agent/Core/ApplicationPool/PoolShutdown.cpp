// Starting the pool's collectors and preparing the pool for a graceful
// shutdown. destroy() (PoolAdmin.cpp) ends what initialize() started.
#include <cassert>

#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

void
Pool::initialize() {
	PoolLock l(syncher);
	initializeAnalyticsCollection();
	initializeGarbageCollection();
}

void
Pool::prepareForShutdown() {
	PoolLock l(syncher);
	assert(lifeStatus == ALIVE);
	lifeStatus = PREPARED_FOR_SHUTDOWN;
	if (abortLongRunningConnectionsCallback != nullptr) {
		for (const ProcessPtr &process: getProcesses(false)) {
			// Idle processes may now be collected; Group::mergeOptions
			// leaves this as it is from here on.
			process->getGroup()->options.minProcesses = 0;
			abortLongRunningConnectionsCallback(process);
		}
	}
}

} // namespace ApplicationPool2
