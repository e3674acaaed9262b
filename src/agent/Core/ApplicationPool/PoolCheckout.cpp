// The pool's checkout: an existing group first, then a new group when there
// is room, then a new group in the place of another application's oldest
// idle process, and only then the pool's own wait list. Also how capacity
// is freed and handed out again.
#include <cassert>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/Session.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

void
Pool::queueCallback(const GetCallback &callback, const SessionPtr &session,
	const ExceptionPtr &e, ActionList &actions)
{
	actions.push_back(boost::bind(GetCallback::call, callback, session, e));
}

void
Pool::asyncGet(const Options &options, const GetCallback &callback, bool lockNow,
	ActionList *callerActions)
{
	// Before the lock: an action may drop the last reference to a session.
	ActionList ownActions;
	assert(lockNow || callerActions != nullptr);
	ActionList &actions = lockNow ? ownActions : *callerActions;
	PoolLock lock(syncher, boost::defer_lock);
	if (lockNow) {
		lock.lock();
	}
	assert(lifeStatus == ALIVE || lifeStatus == PREPARED_FOR_SHUTDOWN);
	verifyInvariants();
	P_DEBUG2("asyncGet(appGroupName=" << options.getAppGroupName() << ")");

	GroupPtr *existing;
	if (groups.lookup(options.getAppGroupName(), &existing)) {
		Group *group = existing->get();
		P_DEBUG2("Found existing Group");
		group->verifyInvariants();
		SessionPtr session = group->get(options, callback, actions);
		group->verifyInvariants();
		verifyInvariants();
		P_DEBUG2("asyncGet() finished");
		if (session != nullptr) {
			if (lockNow) {
				lock.unlock();
				callback(session, ExceptionPtr());
			} else {
				queueCallback(callback, session, ExceptionPtr(), actions);
			}
		}
	} else if (!atFullCapacityUnlocked()) {
		P_DEBUG("Spawning new Group");
		createGroupAndAsyncGetFromIt(options, callback, actions);
		verifyInvariants();
		P_DEBUG("asyncGet() finished");
	} else {
		serveNewGroupOnFullPool(options, callback, actions);
	}

	if (lockNow) {
		if (lock.owns_lock()) {
			lock.unlock();
		}
		runAllActions(actions);
	}
}

// No group yet and no room: a "noop" checkout only makes the group; any
// other frees another application's oldest idle process for a new group,
// or waits on the pool's own list.
void
Pool::serveNewGroupOnFullPool(const Options &options, const GetCallback &callback,
	ActionList &actions)
{
	if (options.noop) {
		createGroupAndAsyncGetFromIt(options, callback, actions);
		verifyInvariants();
		return;
	}

	if (!getWaitlist.empty()) {
		// Others came first: this checkout queues behind them, and what an
		// idle process can free goes to them in turn (its own application's
		// earlier waiters included, which a new group must take along).
		P_DEBUG("Putting request to top-level getWaitlist behind earlier requests");
		getWaitlist.emplace_back(options, callback);
		handOnFreedCapacity(actions);
		verifyInvariants();
		verifyExpensiveInvariants();
		return;
	}

	ProcessPtr freed = forceFreeCapacity(nullptr, actions);
	if (freed == nullptr) {
		P_DEBUG("Could not free a process; putting request to top-level getWaitlist");
		getWaitlist.emplace_back(options, callback);
	} else {
		P_DEBUG("Creating new Group");
		GroupPtr group = createGroupAndAsyncGetFromIt(options, callback, actions);
		freed->getGroup()->verifyInvariants();
		if (group != nullptr) {
			assert(atFullCapacityUnlocked());
		} else {
			// The place freed for it goes to whoever waits.
			handOnFreedCapacity(actions);
		}
	}
	verifyInvariants();
	verifyExpensiveInvariants();
	P_DEBUG2("asyncGet() finished");
}

SessionPtr
Pool::get(const Options &options, Ticket *ticket) {
	ticket->session.reset();
	ticket->exception.reset();
	GetCallback callback;
	callback.func = Ticket::ticketCallback;
	callback.userData = ticket;
	asyncGet(options, callback, true);
	return ticket->wait();
}

GroupPtr
Pool::findOrCreateGroup(const Options &options) {
	Options noopOptions = options;
	noopOptions.noop = true;
	{
		PoolLock l(syncher);
		if (!groups.contains(options.getAppGroupName())) {
			createGroup(options);
		}
	}
	Ticket ticket;
	SessionPtr session = get(noopOptions, &ticket);
	return static_cast<Session *>(session.get())->getGroup()->shared_from_this();
}

Group *
Pool::findMatchingGroup(const Options &options) const {
	const GroupPtr *group;
	if (groups.lookup(options.getAppGroupName(), &group)) {
		return group->get();
	}
	return nullptr;
}

GroupPtr
Pool::createGroup(const Options &options) {
	GroupPtr group = std::make_shared<Group>(this, options);
	group->initialize();
	groups.insert(options.getAppGroupName(), group);
	wakeupGarbageCollector();
	return group;
}

GroupPtr
Pool::createGroupAndAsyncGetFromIt(const Options &options, const GetCallback &callback,
	ActionList &actions)
{
	GroupPtr group;
	try {
		group = createGroup(options);
	} catch (const qel::tracable_exception &e) {
		// Such as an unknown spawn method: no group is entered.
		queueCallback(callback, SessionPtr(), copyException(e), actions);
		return GroupPtr();
	}
	SessionPtr session = group->get(options, callback, actions);
	if (session != nullptr) {
		assert(options.noop);
		queueCallback(callback, session, ExceptionPtr(), actions);
	}
	group->verifyInvariants();
	return group;
}

void
Pool::forceDetachGroup(const GroupPtr &group, const Action &callback,
	ActionList &actions)
{
	assert(group->getWaitlist.empty());
	HashedStaticString name(group->getName());
	bool removed = groups.erase(name);
	assert(removed);
	(void) removed;
	group->shutdown(callback, actions);
}

// Groups with waiters are skipped: a sticky waiter may wait beside an idle
// process. So is the last enabled process of a group that is disabling
// others: their disables and checkouts need it.
ProcessPtr
Pool::findOldestIdleProcess(const Group *exclude) const {
	Process *oldest = nullptr;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		const Group *group = it.getValue().get();
		it.next();
		if (group == exclude || !group->getWaitlist.empty()
		 || (group->enabledCount == 1 && group->disablingCount > 0))
		{
			continue;
		}
		for (const ProcessPtr &process: group->enabledProcesses) {
			if (process->busyness() == 0
			 && (oldest == nullptr || process->lastUsed < oldest->lastUsed))
			{
				oldest = process.get();
			}
		}
	}
	return ProcessPtr(oldest);
}

ProcessPtr
Pool::findBestProcessToTrash() const {
	Process *oldest = nullptr;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		for (const ProcessPtr &process: it.getValue()->enabledProcesses) {
			if (oldest == nullptr || process->lastUsed < oldest->lastUsed) {
				oldest = process.get();
			}
		}
		it.next();
	}
	return ProcessPtr(oldest);
}

ProcessPtr
Pool::forceFreeCapacity(const Group *exclude, ActionList &actions) {
	ProcessPtr process = findOldestIdleProcess(exclude);
	if (process == nullptr) {
		return process;
	}
	P_DEBUG("Forcefully detaching process " << process->inspect()
		<< " in order to free capacity in the pool");
	Group *group = process->getGroup();
	assert(group != nullptr);
	assert(group->getWaitlist.empty());
	group->detach(process, actions);
	return process;
}

bool
Pool::detachProcessUnlocked(const ProcessPtr &process, ActionList &actions) {
	if (!process->isAlive()) {
		return false;
	}
	Group *group = process->getGroup();
	if (process->enabled == Process::DETACHED || !group->isAlive()) {
		// Only logs that it is already being detached.
		group->detach(process, actions);
		return false;
	}
	verifyInvariants();
	group->detach(process, actions);
	handOnFreedCapacity(actions);
	group->verifyInvariants();
	verifyInvariants();
	verifyExpensiveInvariants();
	return true;
}

// Groups that cannot serve anyone first, then groups that want more. A
// group whose last spawn failed wants nothing until a request waits for it.
void
Pool::possiblySpawnMoreProcessesForExistingGroups() {
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		Group *group = it.getValue().get();
		it.next();
		if (group->isWaitingForCapacity()) {
			P_DEBUG("Group " << group->getName() << " is waiting for capacity");
			group->spawn();
			if (atFullCapacityUnlocked()) {
				return;
			}
		}
	}
	StringKeyTable<GroupPtr>::Iterator it2(groups);
	while (*it2 != nullptr) {
		Group *group = it2.getValue().get();
		it2.next();
		if (group->shouldSpawn() && !group->spawnFailed()) {
			P_DEBUG("Group " << group->getName() << " requests more processes to be spawned");
			group->spawn();
			if (atFullCapacityUnlocked()) {
				return;
			}
		}
	}
}

void
Pool::assignSessionsToGetWaiters(ActionList &actions) {
	vector<GetWaiter> waiters;
	waiters.swap(getWaitlist);
	vector<GetWaiter> remaining;
	for (const GetWaiter &waiter: waiters) {
		GroupPtr *group;
		if (groups.lookup(waiter.options.getAppGroupName(), &group)) {
			SessionPtr session = (*group)->get(waiter.options, waiter.callback, actions);
			if (session != nullptr) {
				queueCallback(waiter.callback, session, ExceptionPtr(), actions);
			}
		} else if (!atFullCapacityUnlocked()) {
			createGroupAndAsyncGetFromIt(waiter.options, waiter.callback, actions);
		} else {
			remaining.push_back(waiter);
		}
	}
	getWaitlist.swap(remaining);
}

void
Pool::handOnFreedCapacity(ActionList &actions) {
	while (true) {
		assignSessionsToGetWaiters(actions);
		possiblySpawnMoreProcessesForExistingGroups();
		// Still full while requests wait: another application's idle
		// process gives way, as for a checkout that finds the pool full.
		// Each round detaches one, so this ends.
		if (!atFullCapacityUnlocked() || !someoneWaitsForCapacity()
		 || forceFreeCapacity(nullptr, actions) == nullptr)
		{
			return;
		}
	}
}

bool
Pool::someoneWaitsForCapacity() const {
	if (!getWaitlist.empty()) {
		return true;
	}
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		if (it.getValue()->isWaitingForCapacity()) {
			return true;
		}
		it.next();
	}
	return false;
}

} // namespace ApplicationPool2
