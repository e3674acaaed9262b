#include <qel/thread_local_context.h>
#include <unistd.h>
#include <sys/syscall.h>

namespace qel {

global_context_t *global_context = nullptr;
thread_local void *thread_signature = nullptr;

// A heap-allocated holder, so that the thread's own reference can be dropped
// at a moment of our choosing rather than at thread-local destruction time.
static thread_local thread_local_context_ptr *local_context = nullptr;

thread_local_context::thread_local_context()
	: pthread_id(pthread_self()),
	  lwp(current_lwp()),
	  number(0),
	  interruption_requested(false),
	  waiting_condition(nullptr)
{
	syscall_lock.lock();
	backtrace_list.reserve(INITIAL_BACKTRACE_CAPACITY);
}

thread_local_context_ptr
thread_local_context::make_shared_ptr() {
	return std::make_shared<thread_local_context>();
}

global_context_t::global_context_t()
	: next_number(2)
{ }

thread_local_context *
get_thread_local_context() {
	if (local_context == nullptr) {
		return nullptr;
	} else {
		return local_context->get();
	}
}

void
set_thread_local_context(const thread_local_context_ptr &ctx) {
	free_thread_local_context();
	local_context = new thread_local_context_ptr(ctx);
}

void
free_thread_local_context() {
	delete local_context;
	local_context = nullptr;
}

void
init_thread_local_context_support() {
	// Native thread-local storage needs no set-up on this platform.
}

boost::int32_t
current_lwp() {
	return (boost::int32_t) syscall(SYS_gettid);
}

} // namespace qel
