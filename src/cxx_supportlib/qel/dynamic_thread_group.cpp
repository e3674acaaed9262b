#include <qel/dynamic_thread_group.h>
#include <iterator>
#include <vector>
#include <boost/bind/bind.hpp>

namespace qel {

dynamic_thread_group::~dynamic_thread_group() {
	// Destruction may run while the owner unwinds from its own interruption;
	// a second interruption must not break the joining (and a destructor
	// must not throw).
	this_thread::disable_interruption di;
	this_thread::disable_syscall_interruption dsi;
	interrupt_and_join_all(true);
}

void
dynamic_thread_group::create_thread(const boost::function<void ()> &body,
	const std::string &name, boost::uint32_t stackSize)
{
	// Held until the handle is complete, so that a member that ends at once
	// waits in its clean-up until we are done here.
	boost::lock_guard<boost::mutex> l(mutex);
	thread_handle_ptr handle = std::make_shared<thread_handle>();
	handles.push_back(handle);
	handle->list_position = std::prev(handles.end());

	try {
		thread_func_data *data = new thread_func_data();
		thread_func_data_guard guard(data);
		data->body = body;
		data->handle = handle.get();
		handle->thr.reset(new thread(
			boost::bind(&dynamic_thread_group::thread_main, this, data),
			name, stackSize));
		guard.clear();
	} catch (...) {
		handles.erase(handle->list_position);
		throw;
	}
	thread_count++;
}

dynamic_thread_group::thread_cleanup::~thread_cleanup() {
	this_thread::disable_interruption di;
	this_thread::disable_syscall_interruption dsi;
	boost::lock_guard<boost::mutex> l(group->mutex);
	if (!handle->removed) {
		// May destroy the handle and our own thread object.
		group->handles.erase(handle->list_position);
		group->thread_count--;
	}
}

void
dynamic_thread_group::thread_main(thread_func_data *data) {
	thread_func_data_guard guard(data);
	thread_cleanup cleanup(this, data->handle);
	data->body();
	// Release whatever the body had bound now, not when the data is freed.
	data->body = boost::function<void ()>();
}

std::list<dynamic_thread_group::thread_handle_ptr>
dynamic_thread_group::take_all(std::vector<thread *> &threads) {
	boost::lock_guard<boost::mutex> l(mutex);
	std::list<thread_handle_ptr> taken;
	taken.swap(handles);
	threads.reserve(thread_count);
	for (const thread_handle_ptr &handle : taken) {
		threads.push_back(handle->thr.get());
		handle->removed = true;
	}
	thread_count = 0;
	return taken;
}

void
dynamic_thread_group::interrupt_all() {
	boost::lock_guard<boost::mutex> l(mutex);
	for (const thread_handle_ptr &handle : handles) {
		handle->thr->interrupt(true);
	}
}

void
dynamic_thread_group::interrupt_and_join_all(bool interruptSyscalls) {
	std::vector<thread *> threads;
	std::list<thread_handle_ptr> taken = take_all(threads);
	if (!threads.empty()) {
		thread::interrupt_and_join_multiple(threads.data(), threads.size(),
			interruptSyscalls);
	}
}

void
dynamic_thread_group::join_all() {
	std::vector<thread *> threads;
	std::list<thread_handle_ptr> taken = take_all(threads);
	for (thread *t : threads) {
		t->join();
	}
}

} // namespace qel
