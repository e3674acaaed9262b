// What the request controller uses of the application pool to check out a
// session: the session handle (`AbstractSession`, `SessionPtr`), the error
// handle (`ExceptionPtr`) and the checkout callback (`GetCallback`) from
// the pool's headers, and the pool calls it makes (`Pool::asyncGet`,
// `Pool::getSpawningKitContext`).
//
// Until the pool's Pool class is part of this tree, `Pool` below declares
// exactly the calls the controller makes, with the pool's names and
// signatures, so that the pool's own header can take its place without
// changes to the controller.
//
// `Pool::asyncGet` may be called from any thread.
#ifndef _CORVANE_CORE_CONTROLLER_POOL_CHECKOUT_H_
#define _CORVANE_CORE_CONTROLLER_POOL_CHECKOUT_H_

#include <boost/shared_ptr.hpp>
#include "Core/ApplicationPool/AbstractSession.h"
#include "Core/ApplicationPool/ExceptionPtr.h"
#include "Core/ApplicationPool/GetCallback.h"
#include "Core/ApplicationPool/Options.h"

namespace SpawningKit {
	class Context;
}

namespace ApplicationPool2 {

// The application pool as the controller sees it.
class Pool {
public:
	virtual ~Pool() { }

	// Checks out a session for `options`; `lockNow` true makes the pool
	// take its own lock.
	virtual void asyncGet(const Options &options, const GetCallback &callback,
		bool lockNow = true) = 0;
	// The spawning context that error pages are rendered on.
	virtual SpawningKit::Context *getSpawningKitContext() const = 0;
};

typedef boost::shared_ptr<Pool> PoolPtr;

} // namespace ApplicationPool2

#endif
