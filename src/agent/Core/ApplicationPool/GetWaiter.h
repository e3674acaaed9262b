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

struct GetWaiter {
	Options options;
	GetCallback callback;

	GetWaiter(const Options &o, const GetCallback &cb)
		: options(o),
		  callback(cb)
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
