/*
 * Ties a waiting thread to its condition so that an interruption request can find and wake it, and
 * builds the interruptible sleep on such waits. The waiter's constructor registers and finish()
 * unregisters.
 */
#include <qel/condition_variable.h>

namespace qel {

condition_variable_any::waiter::waiter(condition_variable_any &cond)
	: internalLock(cond.internalMutex, std::defer_lock),
	  owner(cond),
	  ctx(nullptr)
{
	thread_local_context *current = get_thread_local_context();
	if (current == nullptr || !this_thread::interruption_enabled()) {
		internalLock.lock();
		return;
	}

	// Held until internalLock is taken, so a later request blocks in wake_for_interruption() until
	// the wait releases that mutex.
	std::lock_guard<std::mutex> l(current->interruption_mutex);
	if (current->interruption_requested.load()) {
		current->interruption_requested.store(false);
		throw thread_interrupted();
	}
	current->waiting_condition = &owner;
	ctx = current;
	internalLock.lock();
}

condition_variable_any::waiter::~waiter() {
	if (internalLock.owns_lock() || ctx != nullptr) {
		finish();
	}
}

void
condition_variable_any::waiter::finish() {
	// Unlocked first because request_interruption() locks in the opposite order, which could
	// deadlock.
	if (internalLock.owns_lock()) {
		internalLock.unlock();
	}
	if (ctx != nullptr) {
		std::lock_guard<std::mutex> l(ctx->interruption_mutex);
		ctx->waiting_condition = nullptr;
		ctx = nullptr;
	}
}

namespace this_thread {

void
sleep_until(std::chrono::steady_clock::time_point deadline) {
	condition_variable_any cond;
	std::mutex mutex;
	std::unique_lock<std::mutex> l(mutex);

	interruption_point();
	// Loops because a wait can wake before the deadline.
	while (std::chrono::steady_clock::now() < deadline) {
		cond.wait_until(l, deadline);
	}
}

} // namespace this_thread
} // namespace qel
