// How busy one event loop is: the share of time its thread spent outside
// the loop's wait for events, over windows of a few milliseconds, measured
// by the loop itself around each wait (two clock reads per loop turn) and
// readable from any thread.
//
// The loop's thread calls nothing: install() hooks the meter into the loop
// (libev's release and acquire callbacks and its user data, which nothing
// else may use then), before the loop runs or on its thread. Other threads
// read the share and count the connections given to the loop since its
// last window (`noteArrival`), which a reader weighs in until the loop's
// own figures show them.
#ifndef _CORVANE_SERVER_KIT_LOOP_BUSY_METER_H_
#define _CORVANE_SERVER_KIT_LOOP_BUSY_METER_H_

#include <atomic>
#include <ev.h>
#include <boost/cstdint.hpp>

namespace ServerKit {

// A cache line of its own: each loop writes its meter at every turn.
class alignas(64) LoopBusyMeter {
public:
	// Length of a window; the share of the last full one is published.
	static const unsigned int WINDOW_USEC = 5000;
	// Shares are given in thousandths.
	static const unsigned int FULL = 1000;

	LoopBusyMeter();

	LoopBusyMeter(const LoopBusyMeter &) = delete;
	LoopBusyMeter &operator=(const LoopBusyMeter &) = delete;

	void install(struct ev_loop *loop);

	// Any thread. The busy share of the last full window; 0 when the loop
	// has been waiting for longer than a window by `nowUsec` (its last
	// window then no longer tells anything).
	unsigned int busyShare(boost::uint64_t nowUsec) const;
	// Any thread: connections given to the loop since its last window.
	void noteArrival() {
		arrivals.fetch_add(1, std::memory_order_relaxed);
	}
	unsigned int arrivalsSinceLastWindow() const {
		return arrivals.load(std::memory_order_relaxed);
	}
	// Loop thread: the number of windows finished so far.
	boost::uint64_t windowsFinished() const {
		return windowSerial;
	}

	// Test seam: the two ends of a wait, with the time they happen at
	// (SystemTime::getMonotonicUsec(), the meter's clock).
	void waitBegins(boost::uint64_t nowUsec);
	void waitEnds(boost::uint64_t nowUsec);

private:
	// Loop thread only.
	boost::uint64_t windowStart;
	boost::uint64_t waitStart;
	boost::uint64_t waitedInWindow;
	boost::uint64_t windowSerial;

	std::atomic<unsigned int> published;
	// When the current wait began; 0 while the loop is not waiting.
	std::atomic<boost::uint64_t> waitingSince;
	std::atomic<unsigned int> arrivals;

	void finishWindowIfDue(boost::uint64_t nowUsec);

	static void onRelease(struct ev_loop *loop) noexcept;
	static void onAcquire(struct ev_loop *loop) noexcept;
};

} // namespace ServerKit

#endif
