// Timer: a stopwatch on the monotonic clock with the given granularity.
// Thread-safe: it may be started on one thread and read on others.
#ifndef _CORVANE_TIMER_H_
#define _CORVANE_TIMER_H_

#include <boost/cstdint.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/locks.hpp>
#include <SystemTools/SystemTime.h>

template<SystemTime::Granularity granularity = SystemTime::GRAN_10MSEC>
class Timer {
private:
	// Monotonic microseconds at start; 0 means stopped.
	boost::uint64_t startTime;
	mutable boost::mutex mutex;

	static boost::uint64_t now() {
		return SystemTime::getMonotonicUsecWithGranularity<granularity>();
	}

public:
	explicit Timer(bool startNow = false) {
		if (startNow) {
			start();
		} else {
			stop();
		}
	}

	Timer(const Timer &) = delete;
	Timer &operator=(const Timer &) = delete;

	// Starts, or restarts, the measurement.
	void start() {
		boost::lock_guard<boost::mutex> l(mutex);
		startTime = now();
	}

	void stop() {
		boost::lock_guard<boost::mutex> l(mutex);
		startTime = 0;
	}

	// Whole milliseconds since start(), rounded down; 0 when stopped.
	boost::uint64_t elapsed() const {
		return usecElapsed() / 1000;
	}

	// Microseconds since start(); 0 when stopped.
	boost::uint64_t usecElapsed() const {
		boost::lock_guard<boost::mutex> l(mutex);
		if (startTime == 0) {
			return 0;
		} else {
			return now() - startTime;
		}
	}
};

#endif
