// The pool lets go of a checkout whose caller has gone away (a client that
// reset its connection while its request waited), so that abandoned
// requests neither fill a group's request queue nor get a process later.
#include <algorithm>

#include <Core/ApplicationPool/ErrorTransport.h>
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

template<typename Queue>
bool
takeWaiter(Queue &waitlist, const void *userData, GetCallback &taken) {
	typename Queue::iterator it = std::find_if(waitlist.begin(), waitlist.end(),
		[userData](const GetWaiter &waiter) {
			return waiter.callback.userData == userData;
		});
	if (it == waitlist.end()) {
		return false;
	}
	taken = it->callback;
	waitlist.erase(it);
	return true;
}

} // namespace

bool
Pool::removeGetWaiter(const void *userData) {
	ActionList actions;
	PoolLock lock(syncher);
	GetCallback taken;
	bool found = takeWaiter(getWaitlist, userData, taken);
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (!found && *it != nullptr) {
		found = takeWaiter(it.getValue()->getWaitlist, userData, taken);
		it.next();
	}
	if (!found) {
		return false;
	}
	P_DEBUG2("A checkout stopped waiting: its caller has gone");
	queueCallback(taken, SessionPtr(),
		copyException(GetAbortedException("The request's client has gone")), actions);
	verifyInvariants();
	lock.unlock();
	runAllActions(actions);
	return true;
}

} // namespace ApplicationPool2
