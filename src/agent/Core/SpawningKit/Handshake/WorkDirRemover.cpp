#include <Core/SpawningKit/Handshake/WorkDirRemover.h>

#include <deque>
#include <boost/bind/bind.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <qel/thread.h>

namespace SpawningKit {
namespace WorkDirRemover {

namespace {

const unsigned int STACK_SIZE = 131072;

// Allocated once and never freed, so that nothing is destroyed under a
// remover that still runs while the process exits.
struct Queue {
	boost::mutex syncher;
	boost::condition_variable cond;
	std::deque<std::string> paths;
	// Whether a thread works through `paths`; it ends when they run out.
	bool running;
	// The latest thread, joined by whoever starts the next one or drains.
	qel::thread *thread;

	Queue()
		: running(false),
		  thread(nullptr)
		{ }

	void threadMain() {
		qel::this_thread::disable_interruption di;
		qel::this_thread::disable_syscall_interruption dsi;
		boost::unique_lock<boost::mutex> l(syncher);
		while (!paths.empty()) {
			std::string path = paths.front();
			paths.pop_front();
			l.unlock();
			removeNow(path);
			l.lock();
		}
		running = false;
		cond.notify_all();
	}
};

Queue *queue = nullptr;
boost::mutex queueCreation;

Queue &
getQueue() {
	boost::lock_guard<boost::mutex> l(queueCreation);
	if (queue == nullptr) {
		queue = new Queue();
	}
	return *queue;
}

// Joins a thread that has left its loop (or is about to).
void
joinAndDelete(qel::thread *thread) {
	if (thread != nullptr) {
		qel::this_thread::disable_interruption di;
		thread->join();
		delete thread;
	}
}

} // namespace

void
removeNow(const std::string &path) {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	try {
		removeDirTree(path);
	} catch (const std::exception &e) {
		P_WARN("Cannot remove spawn work directory " << path << ": " << e.what());
	}
}

void
removeLater(const std::string &path) {
	Queue &q = getQueue();
	boost::unique_lock<boost::mutex> l(q.syncher);
	q.paths.push_back(path);
	if (q.running) {
		return;
	}
	qel::thread *finished = q.thread;
	q.thread = nullptr;
	try {
		q.thread = new qel::thread(boost::bind(&Queue::threadMain, &q),
			"Spawn work directory remover", STACK_SIZE);
		q.running = true;
	} catch (const std::exception &) {
		// No thread ran, so ours is the only path queued.
		q.paths.pop_back();
		l.unlock();
		joinAndDelete(finished);
		removeNow(path);
		return;
	}
	l.unlock();
	joinAndDelete(finished);
}

void
drain() {
	Queue &q = getQueue();
	boost::unique_lock<boost::mutex> l(q.syncher);
	while (q.running) {
		q.cond.wait(l);
	}
	qel::thread *finished = q.thread;
	q.thread = nullptr;
	l.unlock();
	joinAndDelete(finished);
}

} // namespace WorkDirRemover
} // namespace SpawningKit
