// The per-thread record of qel (qel::thread_local_context) and the
// process-wide registry of qel threads (qel::global_context).
//
// A context exists for every qel thread and for the main thread once
// qel::initialize() has run. It is shared by the registry, the qel::thread
// object and the thread's own thread-local holder. Its owning thread appends
// to and removes from backtrace_list; other threads only read that list, under
// backtrace_lock. Lock order: global_context->registry_lock before any
// backtrace_lock.
#ifndef _CORVANE_QEL_THREAD_LOCAL_CONTEXT_H_
#define _CORVANE_QEL_THREAD_LOCAL_CONTEXT_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <pthread.h>
#include <boost/cstdint.hpp>
#include <qel/spin_lock.h>

namespace qel {

struct trace_point;
class condition_variable_any;
struct thread_local_context;

typedef std::shared_ptr<thread_local_context> thread_local_context_ptr;

struct thread_local_context {
	// Room reserved up front so that trace points in hot paths never allocate.
	static const unsigned int INITIAL_BACKTRACE_CAPACITY = 50;

	std::list<thread_local_context_ptr>::iterator registry_entry;
	pthread_t pthread_id;
	boost::int32_t lwp;
	boost::uint32_t number;
	std::string name;

	// Held by the owning thread at all times except while it is inside an
	// interruptible system call; an interrupter that manages to take it
	// knows that a SIGUSR1 will break that call.
	spin_lock syscall_lock;

	std::vector<trace_point *> backtrace_list;
	spin_lock backtrace_lock;

	// Interruption request. Set by interrupters, cleared by the owning thread
	// when it throws at an interruption point.
	std::atomic<bool> interruption_requested;
	// Guards waiting_condition; taken before a condition's internal mutex.
	std::mutex interruption_mutex;
	// The condition the owning thread is waiting on, so that an interrupter
	// can wake it; null when it is not waiting.
	condition_variable_any *waiting_condition;

	thread_local_context();
	thread_local_context(const thread_local_context &) = delete;
	thread_local_context &operator=(const thread_local_context &) = delete;

	static thread_local_context_ptr make_shared_ptr();
};

struct global_context_t {
	std::mutex registry_lock;
	boost::uint32_t next_number;
	std::list<thread_local_context_ptr> registry;

	global_context_t();
};

// Null before qel::initialize() and after qel::shutdown(). Read without a
// lock: initialize() runs before any qel thread exists, shutdown() after all
// have ended.
extern global_context_t *global_context;

// Opaque per-thread marker with which other components recognise a thread
// of theirs (the safe libev loop stores itself here).
extern thread_local void *thread_signature;

// The calling thread's context, or null for a thread that qel did not start.
thread_local_context *get_thread_local_context();
void set_thread_local_context(const thread_local_context_ptr &ctx);
void free_thread_local_context();
void init_thread_local_context_support();

// The kernel thread id (LWP) of the calling thread.
boost::int32_t current_lwp();

} // namespace qel

#endif
