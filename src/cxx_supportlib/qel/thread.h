// qel threads: named threads with a chosen stack size, registered in a
// process-wide registry so that all_backtraces() can tell at any moment what
// every thread is doing (through its trace points), and stoppable by
// interruption, also while blocked in a qel::syscalls call.
//
// qel::initialize() runs once in the main thread before any other thread
// starts; qel::shutdown() at the very end, after all qel threads have ended.
// A qel::thread object may be used from any thread; destroying it does not
// join (a running thread goes on detached).
#ifndef _CORVANE_QEL_THREAD_H_
#define _CORVANE_QEL_THREAD_H_

#include <string>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>
#include <qel/tracable_exception.h>
#include <qel/interruption.h>
#include <qel/condition_variable.h>
#include <qel/syscalls.h>

namespace qel {

// Creates the registry and registers the calling thread as number 1,
// "Main thread".
void initialize();
// Drops the calling thread's context and the registry.
void shutdown();

// The form of `name` the operating system takes (Linux: at most 15 bytes):
// a longer name is cut, but a number it ends in is kept at the end of the
// cut ("Main event loop: thread 12" -> "Main event l 12"), so that the
// threads of one pool stay apart in ps, top and debuggers.
std::string native_thread_name(const std::string &name);

// Gives the calling thread's name to the operating system in its native
// form; a refused name is ignored.
void set_native_thread_name(const std::string &name);

class thread: public boost::thread {
public:
	// Smallest stack a thread gets when a size is chosen.
	static const size_t MIN_STACK_SIZE = 16384;

	// Starts `body` at once in a new thread. An empty `name` makes one up
	// (make_thread_name); `stackSize` 0 keeps the system default. Throws
	// boost::thread_resource_error when the thread cannot be started.
	explicit thread(const boost::function<void ()> &body,
		const std::string &name = std::string(),
		boost::uint32_t stackSize = 0);

	// Final as soon as the constructor returns.
	std::string name() const;
	// The formatted trace points of this thread.
	std::string backtrace() const;
	const thread_local_context_ptr &get_thread_local_context() const {
		return context;
	}

	// Asks the thread to stop: it throws qel::thread_interrupted at its next
	// interruption point. With `interruptSyscalls`, also breaks a blocking
	// qel::syscalls call it is in.
	void interrupt(bool interruptSyscalls = true);
	// Interrupts again until the thread has ended: after 0.1 ms, then at
	// doubling intervals of at most 10 ms.
	void interrupt_and_join(bool interruptSyscalls = true);
	static void interrupt_and_join_multiple(thread **threads, unsigned int count,
		bool interruptSyscalls = true);

	// The given name, else "Thread #<next number>" once qel is initialised,
	// else "(unknown)".
	static std::string make_thread_name(const std::string &given);
	// The stack size a thread asked to have `stackSize` bytes gets: a whole
	// number of pages of `pageSize` bytes, at least MIN_STACK_SIZE; 0 stays 0.
	static size_t round_stack_size(boost::uint32_t stackSize, size_t pageSize);
	// The text of every registered thread, or "(QEL not initialized)".
	static std::string all_backtraces();
	// The calling thread's trace points, or "(QEL not initialized)" for a
	// thread without a qel context.
	static std::string current_backtrace();

private:
	thread_local_context_ptr context;

	static void thread_main(const boost::function<void ()> &body,
		const thread_local_context_ptr &ctx);
};

} // namespace qel

#endif
