/*
 * Serves clock readings from the kernel unless a forced value is set, in which case that value is
 * returned instead. Monotonic readings first make sure that the clock resolutions have been
 * measured, then pick a clock by the requested granularity. All state is in process-wide atomics,
 * where a flag is set only after the data it announces.
 */
#include <SystemTools/SystemTime.h>
#include <Exceptions.h>
#include <qel/syscalls.h>
#include <cerrno>
#include <sys/time.h>

namespace SystemTimeData {
	std::atomic<bool> initialized(false);
	std::atomic<boost::uint64_t> monotonicCoarseResolutionNs(0);
	std::atomic<boost::uint64_t> monotonicResolutionNs(0);

	std::atomic<bool> wallClockForced(false);
	std::atomic<boost::uint64_t> forcedWallUsec(0);
	std::atomic<bool> monotonicClockForced(false);
	std::atomic<boost::uint64_t> forcedMonotonicUsec(0);
}

using namespace SystemTimeData;

static const char TIME_RETRIEVAL_ERROR[] = "Unable to retrieve the system time";

// Returns 0 on failure, which chooseClock() takes as "do not use this clock". The cast comes
// before the multiplication so that it is done in 64 bits.
static boost::uint64_t
resolutionNs(clockid_t clock) {
	struct timespec res;
	if (clock_getres(clock, &res) == 0) {
		return (boost::uint64_t) res.tv_sec * 1000000000 + res.tv_nsec;
	} else {
		return 0;
	}
}

void
SystemTime::initialize() {
	// Every thread that gets here stores the same values.
	monotonicCoarseResolutionNs.store(resolutionNs(CLOCK_MONOTONIC_COARSE));
	monotonicResolutionNs.store(resolutionNs(CLOCK_MONOTONIC));
	// Must stay last: the release store pairs with the acquire load in initializeIfNeeded(), which
	// is why readMonotonicUsec() can load the resolutions relaxed.
	initialized.store(true, std::memory_order_release);
}

SystemTime::ClockChoice
SystemTime::chooseClock(boost::uint64_t granularityNs,
	boost::uint64_t coarseResolutionNs, boost::uint64_t resolutionNs)
{
	// With a coarse resolution of 4000000 ns, a granularity of 10000000 takes the coarse clock,
	// while 1000 falls through to the precise one if its resolution is at most 1000.
	if (coarseResolutionNs != 0 && coarseResolutionNs <= granularityNs) {
		return USE_MONOTONIC_COARSE;
	} else if (resolutionNs != 0 && resolutionNs <= granularityNs) {
		return USE_MONOTONIC;
	} else {
		return USE_WALL_CLOCK;
	}
}

time_t
SystemTime::get() {
	if (wallClockForced.load(std::memory_order_acquire)) {
		// Drops the fraction: a forced 1999999 usec reads as 1 second.
		return (time_t) (forcedWallUsec.load() / 1000000);
	}
	time_t result = qel::syscalls::time(nullptr);
	if (result == (time_t) -1) {
		throw TimeRetrievalException(TIME_RETRIEVAL_ERROR, errno);
	}
	return result;
}

boost::uint64_t
SystemTime::getUsec() {
	if (wallClockForced.load(std::memory_order_acquire)) {
		return forcedWallUsec.load();
	}
	struct timeval t;
	int ret;
	do {
		ret = gettimeofday(&t, nullptr);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		throw TimeRetrievalException(TIME_RETRIEVAL_ERROR, errno);
	}
	return (boost::uint64_t) t.tv_sec * 1000000 + t.tv_usec;
}

boost::uint64_t
SystemTime::readMonotonicUsec(boost::uint64_t granularityNs) {
	if (monotonicClockForced.load(std::memory_order_acquire)) {
		return forcedMonotonicUsec.load();
	}
	initializeIfNeeded();

	clockid_t clock;
	switch (chooseClock(granularityNs, monotonicCoarseResolutionNs.load(
		std::memory_order_relaxed), monotonicResolutionNs.load(std::memory_order_relaxed)))
	{
	case USE_MONOTONIC_COARSE:
		clock = CLOCK_MONOTONIC_COARSE;
		break;
	case USE_MONOTONIC:
		clock = CLOCK_MONOTONIC;
		break;
	default:
		// The fallback also follows a forced wall clock.
		return getUsec();
	}

	struct timespec ts;
	int ret;
	do {
		ret = clock_gettime(clock, &ts);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		throw TimeRetrievalException(TIME_RETRIEVAL_ERROR, errno);
	}
	// Nanoseconds are cut, not rounded: 5 s and 1999 ns give 5000001.
	return (boost::uint64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void
SystemTime::force(time_t seconds) {
	forceUsec((boost::uint64_t) seconds * 1000000);
}

void
SystemTime::forceUsec(boost::uint64_t usec) {
	forcedWallUsec.store(usec);
	// Set after the value, so a reader that sees the flag also sees the value stored before it.
	wallClockForced.store(true, std::memory_order_release);
}

void
SystemTime::forceMonotonicUsec(boost::uint64_t usec) {
	forcedMonotonicUsec.store(usec);
	monotonicClockForced.store(true, std::memory_order_release);
}

void
SystemTime::forceAll(boost::uint64_t usec) {
	forceUsec(usec);
	forceMonotonicUsec(usec);
}

void
SystemTime::release() {
	// Only the flag is cleared; the old forced value stays stored but is no longer read.
	wallClockForced.store(false);
}

void
SystemTime::releaseMonotonic() {
	monotonicClockForced.store(false);
}

void
SystemTime::releaseAll() {
	release();
	releaseMonotonic();
}
