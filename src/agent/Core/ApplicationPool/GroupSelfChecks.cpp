// A group's self-checks: its counters, lists, flags and wait lists agree.
// Each condition is one assertion whose text is the condition; with
// self-checking off they return at once.
#include <cassert>

#include <Core/ApplicationPool/Group.h>
#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

bool
Group::selfCheckingEnabled() const {
	return pool->selfchecking;
}

void
Group::verifyInvariants() const {
	if (!selfCheckingEnabled()) {
		return;
	}
	LifeStatus lifeStatus = getLifeStatus();
	assert(enabledCount >= 0);
	assert(disablingCount >= 0);
	assert(disabledCount >= 0);
	assert(nEnabledProcessesTotallyBusy >= 0);
	assert(!( enabledCount == 0 && disablingCount > 0 ) || ( processesBeingSpawned > 0));
	assert(!( !m_spawning ) || ( enabledCount > 0 || disablingCount == 0 ));
	assert((lifeStatus == ALIVE) == (spawner != NULL));
	assert(!( !getWaitlist.empty() ) || ( enabledProcesses.empty() || verifyNoRequestsOnGetWaitlistAreRoutable() ));
	assert(!( enabledProcesses.empty() && !m_spawning && !restarting() && !poolAtFullCapacity() ) || ( getWaitlist.empty() ));
	assert(!( !getWaitlist.empty() ) || ( !enabledProcesses.empty() || m_spawning || restarting() || poolAtFullCapacity() ));
	assert((int) disableWaitlist.size() >= disablingCount);
	assert(!( processesBeingSpawned > 0 ) || ( m_spawning ));
	assert(!( m_restarting ) || ( processesBeingSpawned == 0 ));
	if (lifeStatus != ALIVE) {
		assert(enabledCount == 0);
		assert(disablingCount == 0);
		assert(disabledCount == 0);
		assert(nEnabledProcessesTotallyBusy == 0);
	}
	assert((int) enabledProcesses.size() == enabledCount);
	assert((int) disablingProcesses.size() == disablingCount);
	assert((int) disabledProcesses.size() == disabledCount);
	assert(nEnabledProcessesTotallyBusy <= enabledCount);
}

// Out-of-band work may be requested on a process that is being disabled or
// is disabled (its open sessions' responses may ask for it), so those lists
// accept OOBW_REQUESTED as well. An enabled process may still be
// OOBW_IN_PROGRESS: enabled again while disabling for its work (enable, or
// a failed replacement spawn), it learns so from the disable's answer,
// which runs after the pool lock was released.
void
Group::verifyExpensiveInvariants() const {
	if (!selfCheckingEnabled()) {
		return;
	}
	for (const ProcessPtr &process: enabledProcesses) {
		assert(process->enabled == Process::ENABLED);
		assert(process->isAlive());
		assert(process->oobwStatus == Process::OOBW_NOT_ACTIVE || process->oobwStatus == Process::OOBW_REQUESTED || process->oobwStatus == Process::OOBW_IN_PROGRESS);
	}
	for (const ProcessPtr &process: disablingProcesses) {
		assert(process->enabled == Process::DISABLING);
		assert(process->isAlive());
		assert(process->oobwStatus == Process::OOBW_NOT_ACTIVE || process->oobwStatus == Process::OOBW_IN_PROGRESS || process->oobwStatus == Process::OOBW_REQUESTED);
	}
	for (const ProcessPtr &process: disabledProcesses) {
		assert(process->enabled == Process::DISABLED);
		assert(process->isAlive());
		assert(process->oobwStatus == Process::OOBW_NOT_ACTIVE || process->oobwStatus == Process::OOBW_IN_PROGRESS || process->oobwStatus == Process::OOBW_REQUESTED);
	}
	for (const ProcessPtr &process: detachedProcesses) {
		assert(process->enabled == Process::DETACHED);
	}
}

bool
Group::verifyNoRequestsOnGetWaitlistAreRoutable() const {
	for (const GetWaiter &waiter: getWaitlist) {
		if (route(waiter.options).process != nullptr) {
			return false;
		}
	}
	return true;
}

} // namespace ApplicationPool2
