// Finding the processes of the pool for the administrative calls.
#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

// Copies the groups' process lists into one, enabled, disabling, then disabled for each group, and
// the finders search that copy linearly.
ProcessList
Pool::getProcesses(bool lock) const {
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	ProcessList result;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		const Group *group = it.getValue().get();
		result.insert(result.end(), group->enabledProcesses.begin(),
			group->enabledProcesses.end());
		result.insert(result.end(), group->disablingProcesses.begin(),
			group->disablingProcesses.end());
		result.insert(result.end(), group->disabledProcesses.begin(),
			group->disabledProcesses.end());
		it.next();
	}
	return result;
}

ProcessPtr
Pool::findProcessByGupid(const StaticString &gupid, bool lock) const {
	// With `lock` true, the lock is already released during this search, so the process found may
	// leave the pool at any time. Callers that go on to act on it hold the lock and pass false.
	for (const ProcessPtr &process: getProcesses(lock)) {
		if (process->getGupid() == gupid) {
			return process;
		}
	}
	return ProcessPtr();
}

ProcessPtr
Pool::findProcessByPid(pid_t pid, bool lock) const {
	for (const ProcessPtr &process: getProcesses(lock)) {
		if (process->getPid() == pid) {
			return process;
		}
	}
	return ProcessPtr();
}

} // namespace ApplicationPool2
