// ApplicationPool2::PoolMutex: the pool lock. A plain non-recursive mutex
// that also knows which thread holds it, so that callbacks and tests can
// tell whether they run under the lock (they must never). Lockable, for
// boost::unique_lock and boost::condition_variable_any. Any thread.
#ifndef _CORVANE_APPLICATION_POOL_POOL_MUTEX_H_
#define _CORVANE_APPLICATION_POOL_POOL_MUTEX_H_

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <pthread.h>

namespace ApplicationPool2 {

class PoolMutex {
public:
	PoolMutex()
		: holder(0),
		  held(false)
		{ }
	PoolMutex(const PoolMutex &) = delete;
	PoolMutex &operator=(const PoolMutex &) = delete;

	void lock() {
		mutex.lock();
		markHeld();
	}

	bool try_lock() {
		if (mutex.try_lock()) {
			markHeld();
			return true;
		}
		return false;
	}

	void unlock() {
		held.store(false, std::memory_order_relaxed);
		mutex.unlock();
	}

	// True exactly when the calling thread holds the lock.
	bool heldByCurrentThread() const {
		return held.load(std::memory_order_relaxed)
			&& pthread_equal(holder.load(std::memory_order_relaxed), pthread_self());
	}

private:
	boost::mutex mutex;
	std::atomic<pthread_t> holder;
	std::atomic<bool> held;

	void markHeld() {
		holder.store(pthread_self(), std::memory_order_relaxed);
		held.store(true, std::memory_order_relaxed);
	}
};

typedef boost::unique_lock<PoolMutex> PoolLock;

} // namespace ApplicationPool2

#endif
