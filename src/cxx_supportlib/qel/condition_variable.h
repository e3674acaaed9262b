// qel::condition_variable_any: a condition variable whose waits are
// interruption points, and interruptible sleeps built on it.
//
// A waiting thread registers the condition in its qel context so that
// request_interruption() can wake it; registration and wake-up both go
// through the context's interruption_mutex and then the condition's internal
// mutex, so a request can never slip in between the check and the wait.
// Works with any lockable (boost::unique_lock<boost::mutex>,
// std::unique_lock<std::mutex>, ...). Waits and notifications may come from
// any thread.
#ifndef _CORVANE_QEL_CONDITION_VARIABLE_H_
#define _CORVANE_QEL_CONDITION_VARIABLE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <qel/interruption.h>

namespace qel {

class condition_variable_any {
public:
	condition_variable_any() { }
	condition_variable_any(const condition_variable_any &) = delete;
	condition_variable_any &operator=(const condition_variable_any &) = delete;

	void notify_one() {
		std::lock_guard<std::mutex> l(internalMutex);
		cond.notify_one();
	}

	void notify_all() {
		std::lock_guard<std::mutex> l(internalMutex);
		cond.notify_all();
	}

	// Throws thread_interrupted (with `lock` held again) when the calling
	// thread is interrupted before or during the wait.
	template<typename Lock>
	void wait(Lock &lock) {
		waiter w(*this);
		lock.unlock();
		cond.wait(w.internalLock);
		w.finish();
		lock.lock();
		this_thread::interruption_point();
	}

	template<typename Lock, typename Predicate>
	void wait(Lock &lock, Predicate pred) {
		while (!pred()) {
			wait(lock);
		}
	}

	template<typename Lock, typename Clock, typename Duration>
	std::cv_status wait_until(Lock &lock,
		const std::chrono::time_point<Clock, Duration> &deadline)
	{
		waiter w(*this);
		lock.unlock();
		std::cv_status status = cond.wait_until(w.internalLock, deadline);
		w.finish();
		lock.lock();
		this_thread::interruption_point();
		return status;
	}

	template<typename Lock, typename Clock, typename Duration, typename Predicate>
	bool wait_until(Lock &lock,
		const std::chrono::time_point<Clock, Duration> &deadline,
		Predicate pred)
	{
		while (!pred()) {
			if (wait_until(lock, deadline) == std::cv_status::timeout) {
				return pred();
			}
		}
		return true;
	}

	template<typename Lock, typename Rep, typename Period>
	std::cv_status wait_for(Lock &lock, const std::chrono::duration<Rep, Period> &d) {
		return wait_until(lock, std::chrono::steady_clock::now() + d);
	}

	template<typename Lock, typename Rep, typename Period, typename Predicate>
	bool wait_for(Lock &lock, const std::chrono::duration<Rep, Period> &d,
		Predicate pred)
	{
		return wait_until(lock, std::chrono::steady_clock::now() + d, pred);
	}

private:
	friend void request_interruption(thread_local_context &ctx);

	// Registers the condition for the calling thread and holds the internal
	// mutex until the wait releases it.
	class waiter {
	public:
		std::unique_lock<std::mutex> internalLock;

		explicit waiter(condition_variable_any &cond);
		~waiter();
		// Unregisters; must run with internalLock held, and releases it.
		void finish();

	private:
		condition_variable_any &owner;
		thread_local_context *ctx;
	};

	std::mutex internalMutex;
	std::condition_variable cond;

	void wake_for_interruption() {
		std::lock_guard<std::mutex> l(internalMutex);
		cond.notify_all();
	}
};

namespace this_thread {

// Sleeps for `d` unless interrupted first, which throws thread_interrupted.
// An interruption point even when `d` is zero.
void sleep_until(std::chrono::steady_clock::time_point deadline);

template<typename Rep, typename Period>
void sleep_for(const std::chrono::duration<Rep, Period> &d) {
	sleep_until(std::chrono::steady_clock::now()
		+ std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

} // namespace this_thread
} // namespace qel

#endif
