// The event-loop thread with its optional libuv companion.
#include <BackgroundEventLoop.h>

#include <sys/epoll.h>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <qel/thread.h>
#include <qel/syscalls.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <SafeLibev.h>


namespace {

const unsigned int LIBUV_POLLER_STACK_SIZE = 1024 * 512;
// Keeps the libuv loop alive, so that the backend timeout the poller asks
// for is never zero while nothing else is pending.
const uint64_t KEEP_ALIVE_TIMER_INTERVAL_MSEC = 99999000;
// A persistent epoll_wait failure must not make the poller and the loop
// thread spin against each other: back off, doubling up to a second.
const unsigned int POLL_ERROR_MIN_BACKOFF_USEC = 10000;
const unsigned int POLL_ERROR_MAX_BACKOFF_USEC = 1000000;
const unsigned int POLL_ERROR_LOG_INTERVAL = 100;
// Destruction waits this many 10 ms rounds for libuv handles to close, then
// closes what is left, then gives up (and leaks rather than free memory that
// libuv may still write to).
const unsigned int LIBUV_CLOSE_ROUNDS = 100;
const unsigned int LIBUV_CLOSE_ROUND_USEC = 10000;

void
logLibevDescriptorsOpened(const LibevDescriptors &fds) {
	if (fds.backend == -1) {
		return;
	}
	P_LOG_FILE_DESCRIPTOR_OPEN(fds.backend);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fds.backend, "libev event loop: backend FD");
	P_LOG_FILE_DESCRIPTOR_OPEN(fds.asyncPipe[0]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fds.asyncPipe[0], "libev event loop: async pipe 0");
	P_LOG_FILE_DESCRIPTOR_OPEN(fds.asyncPipe[1]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fds.asyncPipe[1], "libev event loop: async pipe 1");
}

void
logLibuvDescriptorsOpened(uv_loop_t *libuvLoop) {
	int backend = uv_backend_fd(libuvLoop);
	P_LOG_FILE_DESCRIPTOR_OPEN(backend);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(backend, "libuv event loop: backend");
	P_LOG_FILE_DESCRIPTOR_OPEN(libuvLoop->signal_pipefd[0]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(libuvLoop->signal_pipefd[0], "libuv event loop: signal pipe 0");
	P_LOG_FILE_DESCRIPTOR_OPEN(libuvLoop->signal_pipefd[1]);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(libuvLoop->signal_pipefd[1], "libuv event loop: signal pipe 1");
}

void
logLibuvDescriptorsClosed(uv_loop_t *libuvLoop) {
	P_LOG_FILE_DESCRIPTOR_CLOSE(uv_backend_fd(libuvLoop));
	P_LOG_FILE_DESCRIPTOR_CLOSE(libuvLoop->signal_pipefd[0]);
	P_LOG_FILE_DESCRIPTOR_CLOSE(libuvLoop->signal_pipefd[1]);
}

} // namespace


struct BackgroundEventLoopPrivate {
	ev_async exitSignaller;
	ev_async libuvActivitySignaller;
	uv_loop_t libuv_loop;
	uv_sem_t libuvSem;
	uv_timer_t libuvTimer;
	qel::thread *thr;
	qel::thread *libuvPollerThread;
	uv_barrier_t startBarrier;
	bool usesLibuv;

	// The libuv backend timeout for the poller's next wait. Written by the
	// loop thread before it hands over (start barrier, libuvSem), read by
	// the poller after it took over, so the two never touch it at once.
	// Atomic all the same: the hand-back from the poller to the loop thread
	// goes through libev's async flag, whose fences the thread sanitizer
	// cannot see, and it would report the next write as a race.
	std::atomic<int> libuvTimeout;
	// Consecutive epoll_wait failures; poller thread only.
	unsigned int pollErrors;
};


BackgroundEventLoop::BackgroundEventLoop(bool scalable, bool usesLibuv)
	: loop(NULL),
	  libuvLoop(NULL),
	  priv(NULL)
{
	TRACE_POINT();
	if (scalable) {
		loop = ev_loop_new(EVBACKEND_KQUEUE);
		if (loop == NULL) {
			loop = ev_loop_new(EVBACKEND_EPOLL);
		}
		if (loop == NULL) {
			loop = ev_loop_new(EVFLAG_AUTO);
		}
	} else {
		loop = ev_loop_new(EVBACKEND_POLL);
	}
	if (loop == NULL) {
		throw RuntimeException("Cannot create a libev event loop");
	}

	bool barrierInitialized = false;
	try {
		priv = new BackgroundEventLoopPrivate();
		priv->usesLibuv = usesLibuv;
		ev_async_init(&priv->exitSignaller, signalLibevExit);
		priv->exitSignaller.data = this;
		safe = boost::make_shared<SafeLibev>(loop);
		// Only now: libev makes its async descriptor when the SafeLibev
		// starts its watcher.
		logLibevDescriptorsOpened(safe->getDescriptors());

		if (uv_barrier_init(&priv->startBarrier, usesLibuv ? 3 : 2) != 0) {
			throw RuntimeException("Cannot initialize a libuv barrier");
		}
		barrierInitialized = true;
		if (usesLibuv) {
			initializeLibuv();
		}
	} catch (...) {
		if (barrierInitialized) {
			uv_barrier_destroy(&priv->startBarrier);
		}
		delete priv;
		priv = NULL;
		if (!safe) {
			ev_loop_destroy(loop);
		}
		// Otherwise the SafeLibev owns the loop and destroys it as it goes.
		throw;
	}
}

void
BackgroundEventLoop::initializeLibuv() {
	ev_async_init(&priv->libuvActivitySignaller, onLibuvActivity);
	priv->libuvActivitySignaller.data = this;

	int ret = uv_loop_init(&priv->libuv_loop);
	if (ret != 0) {
		throw RuntimeException(std::string("Cannot create a libuv event loop: ")
			+ uv_strerror(ret));
	}
	ret = uv_sem_init(&priv->libuvSem, 0);
	if (ret != 0) {
		uv_loop_close(&priv->libuv_loop);
		throw RuntimeException(std::string("Cannot initialize a libuv semaphore: ")
			+ uv_strerror(ret));
	}
	// Cannot fail: it only fills in the handle.
	uv_timer_init(&priv->libuv_loop, &priv->libuvTimer);
	libuvLoop = &priv->libuv_loop;
	logLibuvDescriptorsOpened(libuvLoop);
}

BackgroundEventLoop::~BackgroundEventLoop() {
	// Nothing may throw out of here, nor cut the clean-up short.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;

	stop();
	bool libuvClosed = true;
	if (priv->usesLibuv) {
		libuvClosed = closeLibuv();
	}
	if (ev_is_active(&priv->libuvActivitySignaller)) {
		ev_async_stop(loop, &priv->libuvActivitySignaller);
	}
	if (ev_is_active(&priv->exitSignaller)) {
		ev_async_stop(loop, &priv->exitSignaller);
	}
	uv_barrier_destroy(&priv->startBarrier);
	if (libuvClosed) {
		delete priv;
	}
	priv = NULL;
	safe.reset();
}

bool
BackgroundEventLoop::closeLibuv() {
	uv_close(reinterpret_cast<uv_handle_t *>(&priv->libuvTimer), NULL);
	runLibuvUntilDead();
	if (uv_loop_alive(libuvLoop)) {
		P_WARN("The libuv event loop still has open handles or requests "
			"at shutdown; closing the remaining handles");
		uv_walk(libuvLoop, closeHandle, NULL);
		runLibuvUntilDead();
	}

	uv_sem_destroy(&priv->libuvSem);
	logLibuvDescriptorsClosed(libuvLoop);
	int ret = uv_loop_close(libuvLoop);
	if (ret != 0) {
		P_ERROR("Cannot close the libuv event loop: " << uv_strerror(ret)
			<< "; leaking its memory, which libuv may still use");
		return false;
	}
	return true;
}

void
BackgroundEventLoop::runLibuvUntilDead() {
	for (unsigned int i = 0; i < LIBUV_CLOSE_ROUNDS && uv_loop_alive(libuvLoop); i++) {
		uv_run(libuvLoop, UV_RUN_NOWAIT);
		if (uv_loop_alive(libuvLoop)) {
			qel::syscalls::usleep(LIBUV_CLOSE_ROUND_USEC);
		}
	}
}

void
BackgroundEventLoop::closeHandle(uv_handle_t *handle, void *arg) {
	(void) arg;
	if (!uv_is_closing(handle)) {
		uv_close(handle, NULL);
	}
}

void
BackgroundEventLoop::start(const std::string &threadName, unsigned int stackSize) {
	assert(priv->thr == NULL);
	ev_async_start(loop, &priv->exitSignaller);
	if (priv->usesLibuv) {
		ev_async_start(loop, &priv->libuvActivitySignaller);
	}

	priv->thr = new qel::thread(
		boost::bind(&BackgroundEventLoop::runBackgroundLoop, this),
		threadName, stackSize);
	if (priv->usesLibuv) {
		priv->libuvPollerThread = new qel::thread(
			boost::bind(&BackgroundEventLoop::pollLibuv, this),
			threadName + ": libuv poller",
			LIBUV_POLLER_STACK_SIZE);
	}
	uv_barrier_wait(&priv->startBarrier);
}

void
BackgroundEventLoop::stop() {
	if (priv->thr == NULL) {
		return;
	}
	// A half-done stop would leave a thread running over freed state.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;

	if (priv->libuvPollerThread != NULL) {
		priv->libuvPollerThread->interrupt_and_join(true);
		delete priv->libuvPollerThread;
		priv->libuvPollerThread = NULL;
	}
	ev_async_send(loop, &priv->exitSignaller);
	priv->thr->join();
	delete priv->thr;
	priv->thr = NULL;
}

bool
BackgroundEventLoop::isStarted() const {
	return priv->thr != NULL;
}

pthread_t
BackgroundEventLoop::getNativeHandle() const {
	return priv->thr->native_handle();
}

void
BackgroundEventLoop::runBackgroundLoop() {
	TRACE_POINT();
	safe->setCurrentThread();
	if (priv->usesLibuv) {
		uv_timer_start(&priv->libuvTimer, doNothing,
			KEEP_ALIVE_TIMER_INTERVAL_MSEC, KEEP_ALIVE_TIMER_INTERVAL_MSEC);
		uv_run(libuvLoop, UV_RUN_NOWAIT);
		priv->libuvTimeout.store(uv_backend_timeout(libuvLoop), std::memory_order_release);
	}
	uv_barrier_wait(&priv->startBarrier);
	ev_run(loop, 0);
}

void
BackgroundEventLoop::pollLibuv() {
	TRACE_POINT();
	uv_barrier_wait(&priv->startBarrier);
	qel::thread_local_context *ctx = qel::get_thread_local_context();
	assert(ctx != NULL);
	(void) ctx;
	int backendFd = uv_backend_fd(libuvLoop);

	// The poller only detects readiness: it never runs libuv nor consumes
	// events, and does not poll again before the loop thread has run libuv.
	while (!qel::this_thread::interruption_requested()) {
		waitForLibuvActivity(backendFd);
		ev_async_send(loop, &priv->libuvActivitySignaller);
		uv_sem_wait(&priv->libuvSem);
	}
}

void
BackgroundEventLoop::waitForLibuvActivity(int epollFd) {
	struct epoll_event event;
	int timeout = priv->libuvTimeout.load(std::memory_order_acquire);
	int ret = qel::syscalls::interruptible_call(
		[&]() { return epoll_wait(epollFd, &event, 1, timeout); },
		[](int result) { return result == -1; });
	if (ret != -1) {
		priv->pollErrors = 0;
		return;
	}

	// Go on as if there was activity, but not at full speed.
	int e = errno;
	priv->pollErrors++;
	if (priv->pollErrors % POLL_ERROR_LOG_INTERVAL == 1) {
		P_WARN("Error polling the libuv event loop: " << strerror(e)
			<< " (errno=" << e << "); " << priv->pollErrors
			<< " failure(s) in a row, backing off");
	}
	unsigned int shift = (priv->pollErrors > 8) ? 7 : priv->pollErrors - 1;
	unsigned int delay = POLL_ERROR_MIN_BACKOFF_USEC << shift;
	if (delay > POLL_ERROR_MAX_BACKOFF_USEC) {
		delay = POLL_ERROR_MAX_BACKOFF_USEC;
	}
	qel::syscalls::usleep(delay);
}

void
BackgroundEventLoop::onLibuvActivity(struct ev_loop *loop, ev_async *async, int revents) {
	(void) loop;
	(void) revents;
	BackgroundEventLoop *self = static_cast<BackgroundEventLoop *>(async->data);
	uv_run(self->libuvLoop, UV_RUN_NOWAIT);
	self->priv->libuvTimeout.store(uv_backend_timeout(self->libuvLoop),
		std::memory_order_release);
	uv_sem_post(&self->priv->libuvSem);
}

void
BackgroundEventLoop::signalLibevExit(struct ev_loop *loop, ev_async *async, int revents) {
	(void) revents;
	BackgroundEventLoop *self = static_cast<BackgroundEventLoop *>(async->data);
	BackgroundEventLoopPrivate *priv = self->priv;
	if (priv->usesLibuv) {
		ev_async_stop(loop, &priv->libuvActivitySignaller);
	}
	ev_async_stop(loop, &priv->exitSignaller);
	ev_break(loop, EVBREAK_ALL);
	if (priv->usesLibuv) {
		uv_timer_stop(&priv->libuvTimer);
		uv_run(self->libuvLoop, UV_RUN_NOWAIT);
	}
}

void
BackgroundEventLoop::doNothing(uv_timer_t *timer) {
	(void) timer;
}
