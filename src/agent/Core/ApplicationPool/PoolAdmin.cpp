// Detaching a whole group and shutting the pool down.
#include <cassert>
#include <boost/bind/bind.hpp>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Detaches groups by name and, on shutdown, empties the pool group by group before joining its
// threads. Callbacks gathered in an ActionList under the pool lock run after it is released. Group
// shutdown and process disabling report through tickets that have their own mutex and condition,
// so a caller can block on one without holding up the pool.
const char GROUP_DETACHED_MESSAGE[] = "The containing Group was detached.";
const char POOL_SHUTTING_DOWN_MESSAGE[] = "The application pool is shutting down.";

} // namespace

bool
Pool::detachGroupByName(const HashedStaticString &name) {
	// Declared before the lock, so it is destroyed after the lock is released, on the early return
	// too.
	ActionList actions;
	PoolLock lock(syncher);
	GroupPtr *entry;
	if (!groups.lookup(name, &entry)) {
		return false;
	}
	GroupPtr group = *entry;
	if (group->getName() != name) {
		P_BUG("Expected group->getName() to be " << name << ", got " << group->getName());
	}
	verifyInvariants();
	verifyExpensiveInvariants();

	DetachGroupWaitTicketPtr ticket = std::make_shared<DetachGroupWaitTicket>();
	// forceDetachGroup() asserts that the group's wait list is empty, so its waiters get their
	// exception first.
	assignExceptionToGetWaiters(group->getWaitlist,
		copyException(GetAbortedException(GROUP_DETACHED_MESSAGE)), actions);
	forceDetachGroup(group, boost::bind(syncDetachGroupCallback, ticket), actions);
	handOnFreedCapacity(actions);
	verifyInvariants();
	verifyExpensiveInvariants();

	lock.unlock();
	runAllActions(actions);
	actions.clear();
	waitDetachGroupCallback(ticket);
	return true;
}

void
Pool::failPoolWaiters(const string &message, ActionList &actions) {
	assignExceptionToGetWaiters(getWaitlist,
		copyException(GetAbortedException(message)), actions);
}

void
Pool::destroy() {
	ActionList actions;
	PoolLock lock(syncher);
	assert(lifeStatus == ALIVE || lifeStatus == PREPARED_FOR_SHUTDOWN);
	lifeStatus = SHUTTING_DOWN;
	// Nobody would ever answer them otherwise.
	failPoolWaiters(POOL_SHUTTING_DOWN_MESSAGE, actions);
	lock.unlock();
	runAllActions(actions);
	actions.clear();
	lock.lock();

	// detachGroupByName() takes the lock itself and needs it free. The table may change meanwhile,
	// so the name is copied and each round starts with a new iterator.
	while (!groups.empty()) {
		StringKeyTable<GroupPtr>::Iterator it(groups);
		string name = it.getKey().toString();
		lock.unlock();
		detachGroupByName(name);
		lock.lock();
	}
	lock.unlock();

	P_DEBUG("Shutting down ApplicationPool background threads...");
	// Joined without the pool lock: a collector in the middle of a pass needs it to finish.
	interruptableThreads.interrupt_and_join_all(true);
	nonInterruptableThreads.join_all();

	lock.lock();
	lifeStatus = SHUT_DOWN;
	verifyInvariants();
	verifyExpensiveInvariants();
}

void
Pool::syncDetachGroupCallback(const DetachGroupWaitTicketPtr &ticket) {
	boost::lock_guard<boost::mutex> l(ticket->syncher);
	ticket->done = true;
	ticket->cond.notify_one();
}

void
Pool::waitDetachGroupCallback(const DetachGroupWaitTicketPtr &ticket) {
	boost::unique_lock<boost::mutex> l(ticket->syncher);
	// The callback may have run before this wait began, and a condition can wake without cause, so
	// `done` decides.
	while (!ticket->done) {
		ticket->cond.wait(l);
	}
}

void
Pool::syncDisableProcessCallback(const ProcessPtr &process, DisableResult result,
	const DisableWaitTicketPtr &ticket)
{
	(void) process;
	boost::lock_guard<boost::mutex> l(ticket->syncher);
	ticket->done = true;
	ticket->result = result;
	ticket->cond.notify_one();
}

} // namespace ApplicationPool2
