// ApplicationPool2::PoolMutex: the pool lock. A plain non-recursive mutex
// that also knows which thread holds it, so that callbacks and tests can
// tell whether they run under the lock (they must never). Lockable, for
// boost::unique_lock and boost::condition_variable_any. Any thread.
//
// Every controller thread takes it at least twice per request (checkout and
// session close) and holds it for a microsecond or two, so under load a
// thread often finds it taken for about that long. It is adaptive: a
// thread that finds it taken spins a little before it sleeps, where a plain
// mutex puts it to sleep at once and has the holder wake it with a system
// call, two context switches that cost several times the wait (and delay a
// process's next request when the closing thread is the sleeper).
#ifndef _CORVANE_APPLICATION_POOL_POOL_MUTEX_H_
#define _CORVANE_APPLICATION_POOL_POOL_MUTEX_H_

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <Exceptions.h>

namespace ApplicationPool2 {

class PoolMutex {
public:
	PoolMutex()
		: holder(0),
		  held(false)
	{
		pthread_mutexattr_t attr;
		pthread_mutexattr_init(&attr);
		pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
		int e = pthread_mutex_init(&mutex, &attr);
		pthread_mutexattr_destroy(&attr);
		if (e != 0) {
			throw SystemException("Cannot initialize the pool lock", e);
		}
	}

	~PoolMutex() {
		pthread_mutex_destroy(&mutex);
	}

	PoolMutex(const PoolMutex &) = delete;
	PoolMutex &operator=(const PoolMutex &) = delete;

	void lock() {
		int e = pthread_mutex_lock(&mutex);
		if (e != 0) {
			throw SystemException("Cannot lock the pool lock", e);
		}
		markHeld();
	}

	bool try_lock() {
		if (pthread_mutex_trylock(&mutex) == 0) {
			markHeld();
			return true;
		}
		return false;
	}

	void unlock() {
		held.store(false, std::memory_order_relaxed);
		pthread_mutex_unlock(&mutex);
	}

	// True exactly when the calling thread holds the lock.
	bool heldByCurrentThread() const {
		return held.load(std::memory_order_relaxed)
			&& pthread_equal(holder.load(std::memory_order_relaxed), pthread_self());
	}

private:
	pthread_mutex_t mutex;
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
