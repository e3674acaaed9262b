// ApplicationPool2::GetWaiter: a checkout that must wait on a group's or the
// pool's wait list. Its options are persisted when it is made, so it stays
// valid after the memory the caller's options pointed into is gone. Lives
// under the pool lock until its callback is called.
#ifndef _CORVANE_APPLICATION_POOL_GET_WAITER_H_
#define _CORVANE_APPLICATION_POOL_GET_WAITER_H_

#include <utility>

#include <Core/ApplicationPool/GetCallback.h>
#include <Core/ApplicationPool/Options.h>

namespace ApplicationPool2 {

// How often a waiter on a group's list may be passed over by later waiters
// of the thread on which a session closed (each served on its own loop
// without a hand-off) before it is served in arrival order regardless.
// Without a bound a busy thread can hold a process for itself, and the
// other threads' waiters show it in their latency.
const unsigned int GET_WAITER_MAX_PASS_OVERS = 8;

struct GetWaiter {
	Options options;
	GetCallback callback;
	// Times a later waiter was served before this one (see above).
	unsigned int passedOver;

	GetWaiter(const Options &o, const GetCallback &cb)
		: options(o),
		  callback(cb),
		  passedOver(0)
	{
		options.persist(o);
	}

	GetWaiter(const GetWaiter &other) = default;
	GetWaiter(GetWaiter &&other) = default;
	GetWaiter &operator=(GetWaiter &&other) = default;
	GetWaiter &operator=(const GetWaiter &other) = default;
};

} // namespace ApplicationPool2

#endif
