/*
 * Keeps the interruption state that decides whether a thread throws at an interruption point. The
 * request flag lives in the target's context, where other threads can set it, while the two
 * switches are thread-local. Scope guards save a switch and put it back, so they must end in
 * reverse order of creation.
 */
#include <qel/interruption.h>
#include <qel/condition_variable.h>

namespace qel {

static thread_local bool interruptionEnabled = true;
static thread_local bool syscallsInterruptable = true;

void
request_interruption(thread_local_context &ctx) {
	// Held across the wake-up too: a waiter needs this mutex to unregister, so the condition
	// cannot go away in between.
	std::lock_guard<std::mutex> l(ctx.interruption_mutex);
	ctx.interruption_requested.store(true);
	if (ctx.waiting_condition != nullptr) {
		ctx.waiting_condition->wake_for_interruption();
	}
}

namespace this_thread {

bool
interruption_enabled() {
	return interruptionEnabled;
}

bool
interruption_requested() {
	thread_local_context *ctx = get_thread_local_context();
	return ctx != nullptr && ctx->interruption_requested.load();
}

void
interruption_point() {
	// The request stays pending and throws at the first point reached once interruption is enabled
	// again.
	if (!interruptionEnabled) {
		return;
	}
	thread_local_context *ctx = get_thread_local_context();
	if (ctx != nullptr && ctx->interruption_requested.load()) {
		// Cleared before throwing, so one request throws once.
		ctx->interruption_requested.store(false);
		throw thread_interrupted();
	}
}

bool
syscalls_interruptable() {
	return syscallsInterruptable;
}

disable_interruption::disable_interruption()
	: savedEnabled(interruptionEnabled)
{
	interruptionEnabled = false;
}

disable_interruption::~disable_interruption() {
	interruptionEnabled = savedEnabled;
}

restore_interruption::restore_interruption(disable_interruption &guard)
	: savedEnabled(interruptionEnabled)
{
	// If the guard itself was nested in a disabled scope, its saved value is false and
	// interruption stays off.
	interruptionEnabled = guard.savedEnabled;
}

restore_interruption::~restore_interruption() {
	interruptionEnabled = savedEnabled;
}

disable_syscall_interruption::disable_syscall_interruption()
	: savedInterruptable(syscallsInterruptable)
{
	syscallsInterruptable = false;
}

disable_syscall_interruption::~disable_syscall_interruption() {
	syscallsInterruptable = savedInterruptable;
}

restore_syscall_interruption::restore_syscall_interruption(
	disable_syscall_interruption &guard)
	: savedInterruptable(syscallsInterruptable)
{
	syscallsInterruptable = guard.savedInterruptable;
}

restore_syscall_interruption::~restore_syscall_interruption() {
	syscallsInterruptable = savedInterruptable;
}

} // namespace this_thread
} // namespace qel
