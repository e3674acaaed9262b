// Cooperative interruption of qel threads.
//
// Another thread requests interruption with qel::thread::interrupt(); the
// target throws qel::thread_interrupted at its next interruption point: an
// explicit qel::this_thread::interruption_point(), a wait on a
// qel::condition_variable_any, a qel::this_thread::sleep_for(), or a
// qel::syscalls call that a SIGUSR1 broke. Only threads with a qel context
// (qel threads and the initialised main thread) can be interrupted.
//
// Two independent per-thread switches, each with nesting scope guards:
// - disable_interruption / restore_interruption: whether interruption points
//   throw;
// - disable_syscall_interruption / restore_syscall_interruption: whether an
//   interruption request may break the thread's qel::syscalls calls.
// Clean-up code runs with both disabled (see ScopeGuard).
//
// Everything here concerns the calling thread only and needs no lock, except
// request_interruption(), which any thread may call.
#ifndef _CORVANE_QEL_INTERRUPTION_H_
#define _CORVANE_QEL_INTERRUPTION_H_

#include <qel/tracable_exception.h>

namespace qel {

// Thrown at an interruption point of an interrupted thread. Carries the
// thread's trace points like every exception of the system.
class thread_interrupted: public tracable_exception {
public:
	thread_interrupted() { }
};

// Marks `ctx` as interrupted and wakes it when it waits on a condition.
// Sends no signal (qel::thread::interrupt does that).
void request_interruption(thread_local_context &ctx);

namespace this_thread {

// Whether interruption points throw in the calling thread.
bool interruption_enabled();
// Whether interruption of the calling thread has been requested (and not yet
// consumed by an interruption point), whether or not it is enabled.
bool interruption_requested();
// Throws thread_interrupted when interruption is enabled and requested, and
// consumes the request.
void interruption_point();
// Whether an interruption request may break the calling thread's system calls.
bool syscalls_interruptable();

class disable_interruption {
public:
	disable_interruption();
	~disable_interruption();
	disable_interruption(const disable_interruption &) = delete;
	disable_interruption &operator=(const disable_interruption &) = delete;

private:
	friend class restore_interruption;
	bool savedEnabled;
};

// Within a disable_interruption scope: brings back the state from before
// `guard` for the lifetime of this object.
class restore_interruption {
public:
	explicit restore_interruption(disable_interruption &guard);
	~restore_interruption();
	restore_interruption(const restore_interruption &) = delete;
	restore_interruption &operator=(const restore_interruption &) = delete;

private:
	bool savedEnabled;
};

class disable_syscall_interruption {
public:
	disable_syscall_interruption();
	~disable_syscall_interruption();
	disable_syscall_interruption(const disable_syscall_interruption &) = delete;
	disable_syscall_interruption &operator=(const disable_syscall_interruption &) = delete;

private:
	friend class restore_syscall_interruption;
	bool savedInterruptable;
};

class restore_syscall_interruption {
public:
	explicit restore_syscall_interruption(disable_syscall_interruption &guard);
	~restore_syscall_interruption();
	restore_syscall_interruption(const restore_syscall_interruption &) = delete;
	restore_syscall_interruption &operator=(const restore_syscall_interruption &) = delete;

private:
	bool savedInterruptable;
};

} // namespace this_thread
} // namespace qel

#endif
