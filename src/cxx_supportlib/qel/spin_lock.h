// qel::spin_lock: a one-byte busy-wait lock for critical sections of a few
// instructions (a list append, a signal send). It has no owner: any thread may
// release it, and it is not recursive. Safe to use from any thread.
#ifndef _CORVANE_QEL_SPIN_LOCK_H_
#define _CORVANE_QEL_SPIN_LOCK_H_

#include <atomic>
#include <sched.h>

namespace qel {

class spin_lock {
public:
	// How many test-and-set attempts are made before the processor is
	// yielded to other threads.
	static const unsigned int SPINS_BEFORE_YIELD = 100;

	class scoped_lock {
	public:
		explicit scoped_lock(spin_lock &l)
			: lock(l)
		{
			lock.lock();
		}

		~scoped_lock() {
			lock.unlock();
		}

		scoped_lock(const scoped_lock &) = delete;
		scoped_lock &operator=(const scoped_lock &) = delete;

	private:
		spin_lock &lock;
	};

	spin_lock() {
		flag.clear(std::memory_order_relaxed);
	}

	spin_lock(const spin_lock &) = delete;
	spin_lock &operator=(const spin_lock &) = delete;

	// Waits until the lock is taken.
	void lock() {
		for (;;) {
			for (unsigned int i = 0; i < SPINS_BEFORE_YIELD; i++) {
				if (!flag.test_and_set(std::memory_order_acquire)) {
					return;
				}
			}
			sched_yield();
		}
	}

	// Releases the lock; the calling thread need not be the one that took it.
	void unlock() {
		flag.clear(std::memory_order_release);
	}

	// One attempt; true when the lock was taken.
	bool try_lock() {
		return !flag.test_and_set(std::memory_order_acquire);
	}

private:
	std::atomic_flag flag;
};

} // namespace qel

#endif
