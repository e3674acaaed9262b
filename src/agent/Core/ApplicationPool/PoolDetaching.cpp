// Detaching a group by its API key and single processes, for the core's
// administrative API and the pool's own callers.
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>

namespace ApplicationPool2 {

using namespace std;

// Finds the target under the pool lock, detaches it and runs the resulting actions after
// unlocking. For a group, only the name is carried past the unlock, because detachGroupByName()
// locks again; if the group has gone by then, the result is false.
bool
Pool::detachGroupByApiKey(const StaticString &key) {
	PoolLock l(syncher);
	GroupPtr group = findGroupByApiKey(key, false);
	if (group == nullptr) {
		return false;
	}
	string name = group->getName();
	group.reset();
	l.unlock();
	return detachGroupByName(name);
}

// False means that the process was no longer alive or was already being detached.
bool
Pool::detachProcess(const ProcessPtr &process) {
	ActionList actions;
	PoolLock l(syncher);
	bool result = detachProcessUnlocked(process, actions);
	fullVerifyInvariants();
	l.unlock();
	runAllActions(actions);
	return result;
}

bool
Pool::detachProcess(pid_t pid, const AuthenticationOptions &options) {
	PoolLock l(syncher);
	return detachAuthorizedProcess(findProcessByPid(pid, false), options, l);
}

bool
Pool::detachProcess(const string &gupid, const AuthenticationOptions &options) {
	PoolLock l(syncher);
	return detachAuthorizedProcess(findProcessByGupid(gupid, false), options, l);
}

// Requires the pool lock through `lock` and releases it before running the actions. When it
// returns early or throws, the caller's lock object releases it.
bool
Pool::detachAuthorizedProcess(const ProcessPtr &process,
	const AuthenticationOptions &options, PoolLock &lock)
{
	if (process == nullptr) {
		return false;
	}
	if (!authorizedForGroup(process->getGroup(), options)) {
		throw SecurityException("Operation unauthorized");
	}
	ActionList actions;
	bool result = detachProcessUnlocked(process, actions);
	fullVerifyInvariants();
	lock.unlock();
	runAllActions(actions);
	return result;
}

} // namespace ApplicationPool2
