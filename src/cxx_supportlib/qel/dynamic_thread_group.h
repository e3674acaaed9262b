// qel::dynamic_thread_group: a set of qel threads whose members leave the set
// by themselves when their body ends, so that the owner can at any time
// interrupt and join whatever still runs. All operations may be called from
// any thread; the group's mutex is never held while joining.
#ifndef _CORVANE_QEL_DYNAMIC_THREAD_GROUP_H_
#define _CORVANE_QEL_DYNAMIC_THREAD_GROUP_H_

#include <list>
#include <memory>
#include <string>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <qel/thread.h>

namespace qel {

class dynamic_thread_group {
public:
	dynamic_thread_group()
		: thread_count(0)
	{ }

	// Interrupts (system calls included) and joins the remaining members.
	~dynamic_thread_group();

	dynamic_thread_group(const dynamic_thread_group &) = delete;
	dynamic_thread_group &operator=(const dynamic_thread_group &) = delete;

	// Starts `body` as a member; arguments as for qel::thread. Throws when
	// the thread cannot be started, leaving the group unchanged.
	void create_thread(const boost::function<void ()> &body,
		const std::string &name = std::string(),
		boost::uint32_t stackSize = 0);

	// Interrupts every member, system calls included.
	void interrupt_all();
	// Empties the group, then interrupts and joins the former members.
	// Members created meanwhile are not part of it.
	void interrupt_and_join_all(bool interruptSyscalls = true);
	// Empties the group, then joins the former members.
	void join_all();

	unsigned int num_threads() const {
		boost::lock_guard<boost::mutex> l(mutex);
		return thread_count;
	}

private:
	struct thread_handle;
	typedef std::shared_ptr<thread_handle> thread_handle_ptr;

	struct thread_handle {
		std::list<thread_handle_ptr>::iterator list_position;
		// Destroying it does not join: a running thread goes on detached.
		std::unique_ptr<thread> thr;
		// Set when a bulk operation already took the handle out of `handles`.
		bool removed;

		thread_handle()
			: removed(false)
		{ }
	};

	// Owned and freed by the member thread.
	struct thread_func_data {
		boost::function<void ()> body;
		thread_handle *handle;
	};

	class thread_func_data_guard {
	public:
		explicit thread_func_data_guard(thread_func_data *d): data(d) { }
		~thread_func_data_guard() { delete data; }
		void clear() { data = nullptr; }
	private:
		thread_func_data *data;
	};

	// Takes the member's handle out of the group when the member ends.
	class thread_cleanup {
	public:
		thread_cleanup(dynamic_thread_group *g, thread_handle *h): group(g), handle(h) { }
		~thread_cleanup();
	private:
		dynamic_thread_group *group;
		thread_handle *handle;
	};

	mutable boost::mutex mutex;
	std::list<thread_handle_ptr> handles;
	unsigned int thread_count;

	void thread_main(thread_func_data *data);
	// Empties the group; returns the former handles (which keep their
	// threads alive) and fills `threads` with their thread objects.
	std::list<thread_handle_ptr> take_all(std::vector<thread *> &threads);
};

} // namespace qel

#endif
