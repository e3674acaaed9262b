#include <qel/thread.h>
#include <cctype>
#include <csignal>
#include <iterator>
#include <list>
#include <sstream>
#include <unistd.h>
#include <boost/bind/bind.hpp>

namespace qel {

static const char NOT_INITIALIZED[] = "(QEL not initialized)";
static const char MAIN_THREAD_NAME[] = "Main thread";
static const char UNKNOWN_THREAD_NAME[] = "(unknown)";

// How long interrupt_and_join waits for the end before interrupting again:
// at first briefly, since an interruption that arrives just before the
// thread enters its blocking call sends no signal and is only seen when
// repeated; then doubling up to the longest interval.
static const unsigned int FIRST_REINTERRUPT_INTERVAL_USEC = 100;
static const unsigned int REINTERRUPT_INTERVAL_USEC = 10000;

static unsigned int
nextReinterruptInterval(unsigned int usec) {
	return usec * 2 > REINTERRUPT_INTERVAL_USEC ? REINTERRUPT_INTERVAL_USEC : usec * 2;
}

void
initialize() {
	init_thread_local_context_support();
	global_context = new global_context_t();

	thread_local_context_ptr ctx = thread_local_context::make_shared_ptr();
	ctx->number = 1;
	ctx->name = MAIN_THREAD_NAME;
	set_thread_local_context(ctx);

	std::lock_guard<std::mutex> l(global_context->registry_lock);
	ctx->pthread_id = pthread_self();
	global_context->registry.push_back(ctx);
	ctx->registry_entry = std::prev(global_context->registry.end());
}

void
shutdown() {
	free_thread_local_context();
	if (global_context == nullptr) {
		return;
	}
	{
		// A thread still registered now must not later take itself out of
		// a registry that is gone (or of the one a new initialize() made):
		// number 0 tells it that it is no longer listed.
		std::lock_guard<std::mutex> l(global_context->registry_lock);
		for (const thread_local_context_ptr &ctx : global_context->registry) {
			ctx->number = 0;
		}
	}
	delete global_context;
	global_context = nullptr;
}

std::string
native_thread_name(const std::string &name) {
	const size_t MAX_SIZE = 15;
	if (name.size() <= MAX_SIZE) {
		return name;
	}
	size_t digits = name.size();
	while (digits > 0 && isdigit((unsigned char) name[digits - 1])) {
		digits--;
	}
	std::string number = name.substr(digits);
	if (number.empty() || number.size() > MAX_SIZE / 2) {
		return name.substr(0, MAX_SIZE);
	}
	return name.substr(0, MAX_SIZE - number.size() - 1) + " " + number;
}

void
set_native_thread_name(const std::string &name) {
	pthread_setname_np(pthread_self(), native_thread_name(name).c_str());
}

static std::string
format_context_backtrace(thread_local_context &ctx) {
	spin_lock::scoped_lock l(ctx.backtrace_lock);
	return format_backtrace(ctx.backtrace_list);
}


thread::thread(const boost::function<void ()> &body, const std::string &name,
	boost::uint32_t stackSize)
	: context(thread_local_context::make_shared_ptr())
{
	context->name = make_thread_name(name);

	boost::thread::attributes attrs;
	size_t size = round_stack_size(stackSize, sysconf(_SC_PAGESIZE));
	if (size != 0) {
		attrs.set_stack_size(size);
	}
	boost::thread::operator=(boost::thread(attrs,
		boost::bind(thread_main, body, context)));
}

std::string
thread::make_thread_name(const std::string &given) {
	if (!given.empty()) {
		return given;
	} else if (global_context != nullptr) {
		std::lock_guard<std::mutex> l(global_context->registry_lock);
		return "Thread #" + std::to_string(global_context->next_number);
	} else {
		return UNKNOWN_THREAD_NAME;
	}
}

size_t
thread::round_stack_size(boost::uint32_t stackSize, size_t pageSize) {
	if (stackSize == 0) {
		return 0;
	}
	size_t size = (stackSize + pageSize - 1) / pageSize * pageSize;
	if (size < MIN_STACK_SIZE) {
		size = (MIN_STACK_SIZE + pageSize - 1) / pageSize * pageSize;
	}
	return size;
}

void
thread::thread_main(const boost::function<void ()> &body,
	const thread_local_context_ptr &ctx)
{
	set_thread_local_context(ctx);
	set_native_thread_name(ctx->name);

	if (global_context != nullptr) {
		std::lock_guard<std::mutex> l(global_context->registry_lock);
		ctx->pthread_id = pthread_self();
		ctx->lwp = current_lwp();
		global_context->next_number++;
		global_context->registry.push_back(ctx);
		ctx->registry_entry = std::prev(global_context->registry.end());
		ctx->number = global_context->next_number;
	} else {
		// Not registered, but interrupt() must still signal this thread
		// and not the one that created the context.
		ctx->pthread_id = pthread_self();
		ctx->lwp = current_lwp();
	}

	try {
		body();
	} catch (const thread_interrupted &) {
		// Interruption is the normal way to stop a thread.
	}

	if (global_context != nullptr) {
		std::lock_guard<std::mutex> l(global_context->registry_lock);
		if (ctx->number != 0) {
			global_context->registry.erase(ctx->registry_entry);
			ctx->number = 0;
		}
	}
	free_thread_local_context();
}

std::string
thread::name() const {
	return context->name;
}

std::string
thread::backtrace() const {
	return format_context_backtrace(*context);
}

std::string
thread::all_backtraces() {
	if (global_context == nullptr) {
		return NOT_INITIALIZED;
	}

	std::stringstream result;
	std::lock_guard<std::mutex> l(global_context->registry_lock);
	for (const thread_local_context_ptr &ctx : global_context->registry) {
		result << "Thread '" << ctx->name << "' (0x" << std::hex
			<< (unsigned long) ctx->pthread_id << std::dec << ", LWP "
			<< ctx->lwp << "):\n";
		std::string text = format_context_backtrace(*ctx);
		result << text;
		if (text.empty() || text[text.size() - 1] != '\n') {
			result << "\n";
		}
		result << "\n";
	}
	return result.str();
}

std::string
thread::current_backtrace() {
	thread_local_context *ctx = qel::get_thread_local_context();
	if (ctx == nullptr) {
		return NOT_INITIALIZED;
	}
	return format_context_backtrace(*ctx);
}

void
thread::interrupt(bool interruptSyscalls) {
	request_interruption(*context);
	// The lock is free only while the thread is inside an interruptible
	// call; holding it keeps the thread there until the signal is sent.
	if (interruptSyscalls && context->syscall_lock.try_lock()) {
		int ret;
		do {
			ret = pthread_kill(context->pthread_id, SIGUSR1);
		} while (ret == EINTR);
		context->syscall_lock.unlock();
	}
}

void
thread::interrupt_and_join(bool interruptSyscalls) {
	if (!joinable()) {
		return;
	}
	unsigned int interval = FIRST_REINTERRUPT_INTERVAL_USEC;
	interrupt(interruptSyscalls);
	while (!try_join_for(boost::chrono::microseconds(interval))) {
		interrupt(interruptSyscalls);
		interval = nextReinterruptInterval(interval);
	}
}

void
thread::interrupt_and_join_multiple(thread **threads, unsigned int count,
	bool interruptSyscalls)
{
	std::list<thread *> remaining;
	for (unsigned int i = 0; i < count; i++) {
		if (threads[i]->joinable()) {
			remaining.push_back(threads[i]);
		}
	}

	unsigned int interval = FIRST_REINTERRUPT_INTERVAL_USEC;
	while (!remaining.empty()) {
		for (thread *t : remaining) {
			t->interrupt(interruptSyscalls);
		}
		for (std::list<thread *>::iterator it = remaining.begin(); it != remaining.end();) {
			if ((*it)->try_join_for(boost::chrono::milliseconds(0))) {
				it = remaining.erase(it);
			} else {
				it++;
			}
		}
		if (!remaining.empty()) {
			syscalls::usleep(interval);
			interval = nextReinterruptInterval(interval);
		}
	}
}

} // namespace qel
