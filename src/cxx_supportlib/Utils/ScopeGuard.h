// ScopeGuard runs a function when its scope ends, unless cleared; by default
// the function runs with thread interruption and system-call interruption
// disabled, so that a clean-up started while the thread is being interrupted
// finishes its blocking calls. DynamicScopedLock holds a mutex for the rest
// of a scope only when asked to. Both are used in place by one thread.
#ifndef _CORVANE_SCOPE_GUARD_H_
#define _CORVANE_SCOPE_GUARD_H_

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/locks.hpp>
#include <qel/interruption.h>

class ScopeGuard {
private:
	boost::function<void ()> func;
	bool interruptable;

	static void run(const boost::function<void ()> &f, bool interruptable) {
		if (interruptable) {
			f();
		} else {
			qel::this_thread::disable_interruption di;
			qel::this_thread::disable_syscall_interruption dsi;
			f();
		}
	}

public:
	ScopeGuard()
		: interruptable(false)
	{ }

	explicit ScopeGuard(const boost::function<void ()> &_func, bool _interruptable = false)
		: func(_func),
		  interruptable(_interruptable)
	{ }

	ScopeGuard(const ScopeGuard &) = delete;
	ScopeGuard &operator=(const ScopeGuard &) = delete;

	// A function that throws here ends the process: guarded functions must
	// not throw.
	~ScopeGuard() noexcept {
		if (func) {
			run(func, interruptable);
		}
	}

	// Disarms the guard.
	void clear() {
		func.clear();
	}

	// Runs the function now, once; its exception reaches the caller.
	void runNow() {
		boost::function<void ()> f(func);
		func.clear();
		run(f, interruptable);
	}
};

// Locks `mutex` for the rest of the scope when `lockNow`; lets one operation
// serve callers that already hold the lock and callers that do not.
class DynamicScopedLock {
private:
	boost::unique_lock<boost::mutex> lock;

public:
	explicit DynamicScopedLock(boost::mutex &mutex, bool lockNow = true)
		: lock(mutex, boost::defer_lock)
	{
		if (lockNow) {
			lock.lock();
		}
	}

	DynamicScopedLock(const DynamicScopedLock &) = delete;
	DynamicScopedLock &operator=(const DynamicScopedLock &) = delete;
};

#endif
