// Where the connections of several server threads should go, by how busy
// each thread's loop is (LoopBusyMeter.h): few threads, each kept busy,
// rather than every thread woken for a request now and then.
//
// Every wake-up of a sleeping loop, and every hand-off of work between two
// loops, costs more than a small request's own work on an awake one: with
// a dozen threads for a few dozen kept-alive connections the core spent
// twice the CPU per request that it did with two. But one thread can only
// carry so much, and a connection's load is not known when it arrives. So
// a new connection goes to the first thread (in the order of the threads)
// that is open, that is, less busy than OPEN_BELOW; and a thread busier
// than HAND_OVER_ABOVE gives one of its kept-alive connections, between
// two requests, to the first open thread, at most once per window of its
// meter, until it is below that again. Under a light load connections
// gather in the first threads, and as the load rises they spread.
//
// The meters belong to the board; each is installed on its thread's loop
// by the owner before the loops run. Any thread may ask the board.
#ifndef _CORVANE_SERVER_KIT_THREAD_LOAD_BOARD_H_
#define _CORVANE_SERVER_KIT_THREAD_LOAD_BOARD_H_

#include <memory>
#include <vector>
#include <boost/cstdint.hpp>
#include <ServerKit/LoopBusyMeter.h>

namespace ServerKit {

class ThreadLoadBoard {
public:
	// Thousandths of busy time (LoopBusyMeter::FULL).
	// Low enough that the threads' queues stay short: a thread that
	// finishes an application's answer also writes the next request to
	// that process, and the processes wait while it is busy with other
	// work. Packed tighter (up to three quarters busy), the core spent a
	// third less CPU per request behind a web server, but with clients
	// straight on it the processes then waited on the few busy threads,
	// and served a fifth fewer requests.
	static constexpr unsigned int OPEN_BELOW = 250;
	static constexpr unsigned int HAND_OVER_ABOVE = 400;
	// What a connection given to a thread is taken to add to its share
	// until the thread's meter has measured a window with it.
	static constexpr unsigned int ARRIVAL_SHARE = 20;

	explicit ThreadLoadBoard(unsigned int threads);

	ThreadLoadBoard(const ThreadLoadBoard &) = delete;
	ThreadLoadBoard &operator=(const ThreadLoadBoard &) = delete;

	unsigned int size() const {
		return (unsigned int) meters.size();
	}

	LoopBusyMeter &meter(unsigned int thread) {
		return *meters[thread];
	}

	// Any thread. The thread that gets a new connection: the first open
	// one, or the least busy when none is. Counts the arrival.
	unsigned int threadForNewConnection();
	// On the loop thread of `thread`: the thread to give one of its
	// kept-alive connections to now, or -1 to keep it. Counts the
	// arrival; at most one per window of `thread`'s meter.
	int handOverTarget(unsigned int thread);

	// A thread's share with its recent arrivals weighed in.
	unsigned int expectedShare(unsigned int thread, boost::uint64_t nowUsec) const;

private:
	std::vector<std::unique_ptr<LoopBusyMeter>> meters;
	// Per thread, touched only by that thread: the meter's window count at
	// its last hand-over, plus one (0: none yet).
	std::vector<boost::uint64_t> handedOverInWindow;

	int firstOpenThread(int except, boost::uint64_t nowUsec) const;
};

} // namespace ServerKit

#endif
