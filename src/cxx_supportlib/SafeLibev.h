/*
 * SafeLibev: a libev loop with a command queue, through which any thread can
 * have work run on the loop's own thread.
 *
 * A libev loop may only be touched by the thread that runs it. Everything a
 * server loop owns is therefore used without locks, and other threads reach
 * it only through runLater()/runSync(). Callbacks always run on the loop
 * thread, in the order they were queued, and never under the queue's lock,
 * so a callback may itself queue or cancel commands.
 *
 * Owned through a shared pointer by the background event loop that creates
 * it and by every server context built on the same loop. The loop must no
 * longer run when the object is destroyed.
 */
#ifndef _CORVANE_SAFE_LIBEV_H_
#define _CORVANE_SAFE_LIBEV_H_

#include <ev.h>
#include <pthread.h>
#include <cstdint>
#include <vector>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <mutex>


/** The descriptors libev keeps for a loop, for the file-descriptor log. -1
 * where libev has none, or where they could not be found: libev does not
 * expose them, so they are only found for its epoll backend. */
struct LibevDescriptors {
	int asyncPipe[2];
	int backend;
};


class SafeLibev: public boost::noncopyable {
public:
	typedef boost::function<void ()> Callback;

	/** Command ids run from 1 to this value, then start again at 1; they fit
	 * the 28-bit fields in which the server kit keeps them. 0 is never an id. */
	static const unsigned int MAX_COMMAND_ID = (1u << 28) - 1;

private:
	struct Command {
		Callback callback;
		uint32_t id: 31;
		uint32_t canceled: 1;

		Command(unsigned int _id, const Callback &_callback)
			: callback(_callback),
			  id(_id),
			  canceled(false)
			{ }
	};

	struct ev_loop *loop;
	pthread_t loopThread;
	ev_async async;
	std::mutex syncher;
	std::vector<Command> commands;
	// The batch runCommands() is working through; cancelCommand() reaches
	// its commands that have not run yet. Loop thread, under `syncher`.
	std::vector<Command> runningCommands;
	unsigned int nextCommandId;
	LibevDescriptors descriptors;

	static void asyncHandler(struct ev_loop *loop, ev_async *w, int revents);
	static void timeoutHandler(int revents, void *arg);

	/** Must be called with `syncher` held. */
	unsigned int takeCommandId();
	void runCommands();

public:
	/** Takes ownership of `loop`, which must not run yet; the calling thread
	 * counts as the loop thread until the loop's own thread calls
	 * setCurrentThread(). */
	explicit SafeLibev(struct ev_loop *loop);
	~SafeLibev();

	/** Called by the loop's own thread before it runs the loop. */
	void setCurrentThread();
	/** Whether the caller runs this loop. Any thread. */
	bool onEventLoopThread() const;

	struct ev_loop *getLoop() const {
		return loop;
	}

	/** Found at construction, and only when descriptors are being logged. */
	const LibevDescriptors &getDescriptors() const {
		return descriptors;
	}

	/** Queues `callback` (not empty) to run on the loop thread at its next
	 * iteration; returns the command's id for cancelCommand(). Any thread. */
	unsigned int runLater(const Callback &callback);

	/**
	 * Runs `callback` (not empty) on the loop thread and returns once it has
	 * run. Meant for threads other than the loop's; on the loop thread the
	 * callback runs at once. The wait cannot be interrupted. Throws
	 * RuntimeException when the object is destroyed with the command still
	 * queued, so that the caller is never left waiting.
	 */
	void runSync(const Callback &callback);

	/** Cancels a command that is still queued; false when there is none with
	 * that id (it already ran, or id 0). Any thread. */
	bool cancelCommand(unsigned int id);

	/** Runs `callback` (not empty) once after `timeoutMs` milliseconds. Loop
	 * thread only. Such a timer has no id and cannot be canceled. */
	void runAfter(unsigned int timeoutMs, const Callback &callback);

	/** Stops the wake-up watcher. Loop not running, or on its thread. */
	void destroy();
};


#endif /* _CORVANE_SAFE_LIBEV_H_ */
