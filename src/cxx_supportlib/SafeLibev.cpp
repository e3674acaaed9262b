// The libev loop with a command queue.
#include <SafeLibev.h>
#include <Utils/ScopeGuard.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/thread_local_context.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>


namespace {

// The completion of one runSync() call. Owned jointly by the waiting caller
// and the queued command, so that neither outlives it.
class SyncCompletion: public boost::noncopyable {
public:
	enum State { WAITING, RAN, DROPPED };

private:
	// Plain standard primitives on purpose: their wait is no interruption
	// point. Leaving early would abandon a callback that may be about to run
	// with references into the caller's frame.
	std::mutex mutex;
	std::condition_variable cond;
	State state;

public:
	SyncCompletion()
		: state(WAITING)
		{ }

	void finish(State newState) {
		std::lock_guard<std::mutex> l(mutex);
		if (state == WAITING) {
			state = newState;
			cond.notify_all();
		}
	}

	State wait() {
		std::unique_lock<std::mutex> l(mutex);
		while (state == WAITING) {
			cond.wait(l);
		}
		return state;
	}
};

// Held only by the queued command. When the last copy of the command goes
// without having run (the queue is destroyed with it), its waiter is
// released instead of being left waiting forever.
struct SyncDropNotifier: public boost::noncopyable {
	boost::shared_ptr<SyncCompletion> completion;

	explicit SyncDropNotifier(const boost::shared_ptr<SyncCompletion> &c)
		: completion(c)
		{ }

	~SyncDropNotifier() {
		completion->finish(SyncCompletion::DROPPED);
	}
};

void
runAndNotify(const SafeLibev::Callback &callback,
	const boost::shared_ptr<SyncDropNotifier> &notifier)
{
	callback();
	notifier->completion->finish(SyncCompletion::RAN);
}

std::string
descriptorLink(int fd) {
	char path[64], target[128];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	ssize_t len = readlink(path, target, sizeof(target) - 1);
	return std::string(target, len > 0 ? len : 0);
}

// The descriptors that epoll descriptor `epfd` watches.
std::set<int>
epollTargets(int epfd) {
	std::set<int> result;
	char path[64], line[256];
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", epfd);
	FILE *f = fopen(path, "re");
	if (f == NULL) {
		return result;
	}
	while (fgets(line, sizeof(line), f) != NULL) {
		int target;
		if (sscanf(line, "tfd: %d", &target) == 1) {
			result.insert(target);
		}
	}
	fclose(f);
	return result;
}

void
doNothing(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) io;
	(void) revents;
}

// libev keeps its descriptors to itself. With the epoll backend they can be
// found anyway: a probe descriptor, once libev has registered it, marks the
// loop's epoll descriptor among all of the process, and the async watcher's
// eventfd is registered there too. Runs one non-blocking loop iteration, so
// only for a loop that does not run yet.
LibevDescriptors
findLibevDescriptors(struct ev_loop *loop) {
	LibevDescriptors result = { { -1, -1 }, -1 };
	int probe[2];
	if (ev_backend(loop) != EVBACKEND_EPOLL || pipe2(probe, O_CLOEXEC | O_NONBLOCK) == -1) {
		return result;
	}
	ev_io watcher;
	ev_io_init(&watcher, doNothing, probe[0], EV_READ);
	ev_io_start(loop, &watcher);
	ev_run(loop, EVRUN_NOWAIT);

	DIR *dir = opendir("/proc/self/fd");
	if (dir != NULL) {
		struct dirent *entry;
		while ((entry = readdir(dir)) != NULL && result.backend == -1) {
			int fd = atoi(entry->d_name);
			if (entry->d_name[0] == '.' || descriptorLink(fd) != "anon_inode:[eventpoll]") {
				continue;
			}
			std::set<int> targets = epollTargets(fd);
			if (targets.count(probe[0]) == 0) {
				continue;
			}
			result.backend = fd;
			for (int target : targets) {
				if (target != probe[0] && descriptorLink(target) == "anon_inode:[eventfd]") {
					result.asyncPipe[1] = target;
				}
			}
		}
		closedir(dir);
	}

	ev_io_stop(loop, &watcher);
	close(probe[0]);
	close(probe[1]);
	return result;
}

bool
fileDescriptorsAreLogged() {
	LoggingKit::ConfigRealization *realization;
	return LoggingKit::_shouldLogFileDescriptors(LoggingKit::context, &realization);
}

} // namespace


SafeLibev::SafeLibev(struct ev_loop *_loop)
	: loop(_loop),
	  loopThread(pthread_self()),
	  nextCommandId(1)
{
	ev_async_init(&async, asyncHandler);
	ev_set_priority(&async, EV_MAXPRI);
	async.data = this;
	ev_async_start(loop, &async);

	descriptors.asyncPipe[0] = descriptors.asyncPipe[1] = descriptors.backend = -1;
	if (fileDescriptorsAreLogged()) {
		descriptors = findLibevDescriptors(loop);
	}
}

SafeLibev::~SafeLibev() {
	destroy();
	if (descriptors.backend != -1) {
		P_LOG_FILE_DESCRIPTOR_CLOSE(descriptors.asyncPipe[0]);
		P_LOG_FILE_DESCRIPTOR_CLOSE(descriptors.asyncPipe[1]);
		P_LOG_FILE_DESCRIPTOR_CLOSE(descriptors.backend);
	}
	ev_loop_destroy(loop);
	// `commands` goes now: runSync() callers of commands that never ran are
	// released with an error by SyncDropNotifier.
}

void
SafeLibev::destroy() {
	ev_async_stop(loop, &async);
}

void
SafeLibev::setCurrentThread() {
	loopThread = pthread_self();
	qel::thread_signature = this;
}

bool
SafeLibev::onEventLoopThread() const {
	const void *signature = qel::thread_signature;
	if (signature != NULL) {
		return signature == this;
	} else {
		return pthread_equal(pthread_self(), loopThread);
	}
}

unsigned int
SafeLibev::takeCommandId() {
	unsigned int id = nextCommandId;
	nextCommandId = (nextCommandId == MAX_COMMAND_ID) ? 1 : nextCommandId + 1;
	return id;
}

unsigned int
SafeLibev::runLater(const Callback &callback) {
	assert(callback);
	unsigned int id;
	{
		std::lock_guard<std::mutex> l(syncher);
		id = takeCommandId();
		commands.push_back(Command(id, callback));
	}
	ev_async_send(loop, &async);
	return id;
}

void
SafeLibev::runSync(const Callback &callback) {
	assert(callback);
	if (qel::thread_signature == this) {
		// Waiting here would wait for a command that only this thread runs.
		// (Not onEventLoopThread(): before the loop thread has claimed the
		// loop, that is also true on the constructing thread.)
		callback();
		return;
	}

	boost::shared_ptr<SyncCompletion> completion = boost::make_shared<SyncCompletion>();
	boost::shared_ptr<SyncDropNotifier> notifier = boost::make_shared<SyncDropNotifier>(completion);
	{
		std::lock_guard<std::mutex> l(syncher);
		commands.push_back(Command(takeCommandId(),
			boost::bind(runAndNotify, callback, notifier)));
		// Under the lock: once the command is visible, this call no longer
		// touches the object, which may then go at any time.
		ev_async_send(loop, &async);
	}
	notifier.reset();

	if (completion->wait() == SyncCompletion::DROPPED) {
		throw RuntimeException("The event loop was destroyed before a synchronous command could run");
	}
}

bool
SafeLibev::cancelCommand(unsigned int id) {
	if (id == 0) {
		return false;
	}
	std::lock_guard<std::mutex> l(syncher);
	// A command of the batch being run may still be cancelled by one that
	// runs before it (for example one that frees the command's owner).
	for (std::vector<Command> *queue : { &runningCommands, &commands }) {
		for (Command &command : *queue) {
			if (command.id == id && command.callback) {
				command.canceled = true;
				return true;
			}
		}
	}
	return false;
}

void
SafeLibev::runAfter(unsigned int timeoutMs, const Callback &callback) {
	assert(callback);
	Callback *copy = new Callback(callback);
	ev_once(loop, -1, 0, timeoutMs / 1000.0, timeoutHandler, copy);
}

void
SafeLibev::runCommands() {
	{
		std::lock_guard<std::mutex> l(syncher);
		runningCommands.swap(commands);
	}
	ScopeGuard clearBatch([this]() {
		std::lock_guard<std::mutex> l(syncher);
		runningCommands.clear();
	});
	for (size_t i = 0; ; i++) {
		Callback callback;
		{
			std::lock_guard<std::mutex> l(syncher);
			if (i >= runningCommands.size()) {
				break;
			}
			Command &command = runningCommands[i];
			if (command.canceled) {
				continue;
			}
			// Taken out, so that cancelling a command that already ran
			// finds nothing.
			callback.swap(command.callback);
		}
		callback();
	}
}

void
SafeLibev::asyncHandler(struct ev_loop *loop, ev_async *w, int revents) {
	(void) loop;
	(void) revents;
	static_cast<SafeLibev *>(w->data)->runCommands();
}

void
SafeLibev::timeoutHandler(int revents, void *arg) {
	(void) revents;
	std::unique_ptr<Callback> callback(static_cast<Callback *>(arg));
	(*callback)();
}
