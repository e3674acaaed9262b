// Work that an operation of the pool decides under the pool lock but must
// run after the lock is released: checkout and disable callbacks, hook
// threads, spawner clean-ups, shutdown callbacks, thread joins.
//
// The operation appends to the caller's ActionList; the caller releases the
// pool lock, then runs the list on its own thread. Declare the list before
// the lock guard: an action may hold the last reference to a session, whose
// destruction closes it and takes the pool lock.
#ifndef _CORVANE_APPLICATION_POOL_ACTIONS_H_
#define _CORVANE_APPLICATION_POOL_ACTIONS_H_

#include <vector>
#include <boost/function.hpp>

namespace ApplicationPool2 {

typedef boost::function<void ()> Action;
typedef std::vector<Action> ActionList;

// Calls every action in list order. REQUIRES: the pool lock not held.
inline void
runAllActions(const ActionList &actions) {
	for (const Action &action: actions) {
		action();
	}
}

// The same on a copy, for a list that an action may change.
inline void
runAllActionsWithCopy(ActionList actions) {
	runAllActions(actions);
}

} // namespace ApplicationPool2

#endif
