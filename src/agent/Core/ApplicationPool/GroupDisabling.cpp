// A group's disable wait list: disables that wait for a process to become
// idle, and how they are answered. Answers are queued as actions.
#include <cassert>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/Group.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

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
		if (process->enabled == Process::DISABLING) {
			removeProcessFromList(process, disablingProcesses);
			addProcessToList(process, enabledProcesses);
			P_DEBUG("Enabled process " << process->inspect());
		}
	}
	clearDisableWaitlist(DR_ERROR, actions);
}

} // namespace ApplicationPool2
