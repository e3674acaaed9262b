// SystemTime: the one place where the system reads clocks. Wall-clock
// seconds and microseconds, and monotonic microseconds from the cheapest
// clock that is fine enough for the caller's granularity. All static; every
// operation may be called from any thread at once and takes no lock.
//
// Readings of different granularities may come from different clocks: measure
// an interval with one granularity only.
//
// Tests can force the clocks to fixed values (force*, release*); forcing is
// process-wide and meant for test code only.
#ifndef _CORVANE_SYSTEM_TIME_H_
#define _CORVANE_SYSTEM_TIME_H_

#include <atomic>
#include <ctime>
#include <boost/cstdint.hpp>

namespace SystemTimeData {
	// The resolutions below have been measured.
	extern std::atomic<bool> initialized;
	// Resolutions in nanoseconds; 0 when unknown (that clock is not used).
	extern std::atomic<boost::uint64_t> monotonicCoarseResolutionNs;
	extern std::atomic<boost::uint64_t> monotonicResolutionNs;

	extern std::atomic<bool> wallClockForced;
	extern std::atomic<boost::uint64_t> forcedWallUsec;
	extern std::atomic<bool> monotonicClockForced;
	extern std::atomic<boost::uint64_t> forcedMonotonicUsec;
}

class SystemTime {
public:
	// The resolution a caller needs, in nanoseconds.
	enum Granularity: boost::uint64_t {
		GRAN_1USEC = 1000,
		GRAN_10MSEC = 10000000,
		GRAN_1SEC = 1000000000
	};

	// Which clock serves a granularity.
	enum ClockChoice {
		USE_MONOTONIC_COARSE,
		USE_MONOTONIC,
		// No monotonic clock is fine enough: the wall clock stands in.
		USE_WALL_CLOCK
	};

	// Seconds since the epoch. Throws TimeRetrievalException.
	static time_t get();

	// Microseconds since the epoch. Throws TimeRetrievalException.
	static boost::uint64_t getUsec();

	// Monotonic microseconds, precise to 1 usec.
	static boost::uint64_t getMonotonicUsec() {
		return getMonotonicUsecWithGranularity<GRAN_1USEC>();
	}

	// Monotonic microseconds from a clock at least as fine as `granularity`.
	// Throws TimeRetrievalException.
	template<Granularity granularity>
	static boost::uint64_t getMonotonicUsecWithGranularity() {
		return readMonotonicUsec(granularity);
	}

	// Measures the clock resolutions. Safe to run on several threads at once.
	static void initialize();
	static void initializeIfNeeded() {
		if (!SystemTimeData::initialized.load(std::memory_order_acquire)) {
			initialize();
		}
	}

	// The clock choice for a granularity given the two resolutions (0 =
	// unknown); the coarse clock wins whenever it is fine enough.
	static ClockChoice chooseClock(boost::uint64_t granularityNs,
		boost::uint64_t coarseResolutionNs, boost::uint64_t resolutionNs);

	// Test hooks. force() and forceUsec() fix get() and getUsec();
	// forceMonotonicUsec() fixes every monotonic reading; forceAll() both.
	static void force(time_t seconds);
	static void forceUsec(boost::uint64_t usec);
	static void forceMonotonicUsec(boost::uint64_t usec);
	static void forceAll(boost::uint64_t usec);
	static void release();
	static void releaseMonotonic();
	static void releaseAll();

private:
	static boost::uint64_t readMonotonicUsec(boost::uint64_t granularityNs);
};

#endif
