// The outcome of disabling a process (taking it out of routing without
// stopping it) and the callback that learns it later. Callbacks run after
// the pool lock was released.
#ifndef _CORVANE_APPLICATION_POOL_DISABLE_RESULT_H_
#define _CORVANE_APPLICATION_POOL_DISABLE_RESULT_H_

#include <boost/function.hpp>

#include <Core/ApplicationPool/Process.h>

namespace ApplicationPool2 {

enum DisableResult {
	// The process is disabled.
	DR_DONE,
	// Enabled again before the disable finished.
	DR_CANCELLED,
	// Already disabled, detached before the disable finished, or unknown.
	DR_ALREADY_DISABLED,
	// The sole enabled process cannot be disabled, or a failed spawn gave the
	// disabling processes back to routing.
	DR_ERROR,
	// Returned by disable only: the answer comes through the callback.
	DR_PENDING
};

typedef boost::function<void (const ProcessPtr &process, DisableResult result)>
	DisableCallback;

} // namespace ApplicationPool2

#endif
