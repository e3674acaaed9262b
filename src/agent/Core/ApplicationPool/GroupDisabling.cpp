// Taking a group's processes out of routing and back: disable, enable, and
// the disable wait list of disables that wait for a process to become idle
// (or for a replacement of the sole enabled process). Answers are queued as
// actions.
#include <cassert>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/Group.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

// The callback is kept only when the answer is DR_PENDING; with the other results the caller has
// its answer at once and the callback is not called. A pending disable is finished by
// onSessionClose, once the process has no sessions and the group has another enabled process, or
// is ended by enable or enableAllDisablingProcesses.
DisableResult
Group::disable(const ProcessPtr &process, const DisableCallback &callback) {
	assert(process->getGroup() == this);
	assert(process->isAlive());
	assert(isAlive());

	if (process->enabled == Process::ENABLED) {
		P_DEBUG("Disabling ENABLED process " << process->inspect()
			<< "; enabledCount=" << enabledCount
			<< ", process.sessions=" << process->sessions);
		// Without a possible replacement the group would have nothing left to route to. The
		// process stays enabled and no list has changed.
		if (enabledCount == 1 && !allowSpawn()) {
			P_WARN("Cannot disable sole enabled process in group " << getName()
				<< " because spawning is not allowed according to the current "
				"configuration options");
			return DR_ERROR;
		}
		// The count still includes this process, so 2 means that at least one other remains to
		// take requests.
		if (enabledCount >= 2 && process->sessions == 0) {
			removeProcessFromList(process, enabledProcesses);
			addProcessToList(process, disabledProcesses);
			P_DEBUG("Disable command succeeded immediately");
			return DR_DONE;
		}
		removeProcessFromList(process, enabledProcesses);
		addProcessToList(process, disablingProcesses);
		disableWaitlist.emplace_back(process, callback);
		// Read after the removal above: a sole process takes the count from 1 to 0 and needs a
		// replacement, while a busy one of two leaves 1 and does not. Until the new process is
		// enabled, Group::get can still hand out sessions from the disabling ones.
		if (enabledCount == 0) {
			P_DEBUG("Spawning a new process to avoid the disable action from "
				"blocking requests");
			spawn();
		}
		P_DEBUG("Deferring disable command completion");
		return DR_PENDING;
	} else if (process->enabled == Process::DISABLING) {
		assert(disablingCount > 0);
		// The process may now have several waiters; each gets its own answer when the process
		// leaves the disabling state.
		disableWaitlist.emplace_back(process, callback);
		P_DEBUG("Disabling DISABLING process " << process->inspect()
			<< "; command queued, deferring disable command completion");
		return DR_PENDING;
	} else {
		// A DETACHED process is out of routing for good already.
		assert(process->enabled == Process::DETACHED || disabledCount > 0);
		P_DEBUG("Disabling DISABLED process " << process->inspect()
			<< "; disable command succeeded immediately");
		return DR_ALREADY_DISABLED;
	}
}

// Only a DISABLING process has waiters to cancel. A DETACHED one reaches the last branch and stays
// detached.
void
Group::enable(const ProcessPtr &process, ActionList &actions) {
	assert(process->getGroup() == this);
	assert(process->isAlive());
	assert(isAlive());

	if (process->enabled == Process::DISABLING) {
		P_DEBUG("Enabling DISABLING process " << process->inspect());
		removeProcessFromList(process, disablingProcesses);
		addProcessToList(process, enabledProcesses);
		removeFromDisableWaitlist(process, DR_CANCELLED, actions);
	} else if (process->enabled == Process::DISABLED) {
		P_DEBUG("Enabling DISABLED process " << process->inspect());
		removeProcessFromList(process, disabledProcesses);
		addProcessToList(process, enabledProcesses);
	} else {
		P_DEBUG("Enabling ENABLED process " << process->inspect());
	}
}

// Takes out each waiter of this process and keeps the others in order: for waiters A, B, A and
// process A, two actions are queued and B remains.
void
Group::removeFromDisableWaitlist(const ProcessPtr &process, DisableResult result,
	ActionList &actions)
{
	deque<DisableWaiter> remaining;
	for (const DisableWaiter &waiter: disableWaitlist) {
		if (waiter.process == process) {
			actions.push_back(boost::bind(waiter.callback, process, result));
		} else {
			remaining.push_back(waiter);
		}
	}
	disableWaitlist = remaining;
}

void
Group::clearDisableWaitlist(DisableResult result, ActionList &actions) {
	actions.reserve(actions.size() + disableWaitlist.size());
	while (!disableWaitlist.empty()) {
		const DisableWaiter &waiter = disableWaitlist.front();
		// The bind copies the callback and the process, which it must do before pop_front destroys
		// the waiter referred to.
		actions.push_back(boost::bind(waiter.callback, waiter.process, result));
		disableWaitlist.pop_front();
	}
}

void
Group::enableAllDisablingProcesses(ActionList &actions) {
	P_DEBUG("Enabling all DISABLING processes with result DR_ERROR");
	for (const DisableWaiter &waiter: disableWaitlist) {
		const ProcessPtr &process = waiter.process;
		assert(process->enabled == Process::DISABLING
			|| process->enabled == Process::ENABLED);
		// A process disabled twice appears twice in the list; the first waiter enables it and the
		// second finds it ENABLED and skips the move.
		if (process->enabled == Process::DISABLING) {
			removeProcessFromList(process, disablingProcesses);
			addProcessToList(process, enabledProcesses);
			P_DEBUG("Enabled process " << process->inspect());
		}
	}
	// Cleared after the loop, because the loop walks this same list.
	clearDisableWaitlist(DR_ERROR, actions);
}

} // namespace ApplicationPool2
