/*
 * BackgroundEventLoop: an event-loop thread. A libev loop runs on a named
 * qel thread of its own, fronted by a SafeLibev through which other threads
 * post work to it. Optionally it also carries a libuv loop (for asynchronous
 * file I/O) whose callbacks run on the same thread: a companion poller
 * thread waits on libuv's backend descriptor and wakes the libev loop, which
 * runs libuv once and hands the poller back the timeout for its next wait.
 *
 * start() and stop() are called by the owning thread, not concurrently. A
 * stopped loop is not started again. After start() the libuv loop belongs
 * to the loop thread.
 */
#ifndef _CORVANE_BACKGROUND_EVENT_LOOP_H_
#define _CORVANE_BACKGROUND_EVENT_LOOP_H_

#include <ev.h>
#include <uv.h>
#include <pthread.h>
#include <string>
#include <boost/shared_ptr.hpp>

class SafeLibev;
struct BackgroundEventLoopPrivate;


class BackgroundEventLoop {
private:
	void initializeLibuv();
	/** Returns false when libuv could not be closed and its memory must stay. */
	bool closeLibuv();
	void runLibuvUntilDead();
	void runBackgroundLoop();
	void pollLibuv();
	void waitForLibuvActivity(int epollFd);

	static void closeHandle(uv_handle_t *handle, void *arg);

	static void signalLibevExit(struct ev_loop *loop, ev_async *async, int revents);
	static void onLibuvActivity(struct ev_loop *loop, ev_async *async, int revents);
	static void doNothing(uv_timer_t *timer);

public:
	struct ev_loop *loop;
	/** Null without libuv. */
	uv_loop_t *libuvLoop;
	boost::shared_ptr<SafeLibev> safe;
	BackgroundEventLoopPrivate *priv;

	/**
	 * Builds the loops but starts no thread. `scalable` asks for a kqueue or
	 * epoll backend instead of poll. Throws RuntimeException when no libev
	 * loop can be created.
	 */
	BackgroundEventLoop(bool scalable, bool usesLibuv);
	~BackgroundEventLoop();

	/** Starts the loop thread (and the libuv poller, named `threadName` +
	 * ": libuv poller") and returns once they run. `stackSize` 0 is the qel
	 * default. At most once. */
	void start(const std::string &threadName = "", unsigned int stackSize = 0);
	/** Ends the threads. Harmless when not started or already stopped. */
	void stop();
	bool isStarted() const;
	/** The loop thread's native handle; only after start(). */
	pthread_t getNativeHandle() const;
};


#endif /* _CORVANE_BACKGROUND_EVENT_LOOP_H_ */
