// The pool's self-checks: its own wait list holds checkouts only while the
// pool is full, and only for applications without a group. Each condition
// is one assertion whose text is the condition.
#include <cassert>

#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

void
Pool::verifyInvariants() const {
	if (!selfchecking) {
		return;
	}
	assert(!( !getWaitlist.empty() ) || ( atFullCapacityUnlocked() ));
	assert(!( !atFullCapacityUnlocked() ) || ( getWaitlist.empty() ));
}

void
Pool::verifyExpensiveInvariants() const {
	if (!selfchecking) {
		return;
	}
	for (const GetWaiter &waiter: getWaitlist) {
		const GroupPtr *group;
		assert(!groups.lookup(waiter.options.getAppGroupName(), &group));
		(void) group;
	}
}

void
Pool::fullVerifyInvariants() const {
	verifyInvariants();
	verifyExpensiveInvariants();
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		it.getValue()->verifyInvariants();
		it.getValue()->verifyExpensiveInvariants();
		it.next();
	}
}

} // namespace ApplicationPool2
