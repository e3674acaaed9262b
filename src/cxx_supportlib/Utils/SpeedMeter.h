// SpeedMeter: turns a growing counter, sampled at irregular moments, into a
// rate per second over the last minute; plus the exponential moving average
// the servers use to smooth their throughput statistics.
//
// A meter is a plain value inside its owner: no lock, no pointer, no
// allocation. The owner updates and reads it from one thread.
#ifndef _CORVANE_UTILS_SPEED_METER_H_
#define _CORVANE_UTILS_SPEED_METER_H_

#include <boost/cstdint.hpp>
#include <limits>
#include <cstddef>

#include <SystemTools/SystemTime.h>

// Samples are timestamped with the wall clock in microseconds. `capacity`
// samples are kept; samples closer than `minInterval` to the previous one
// are dropped; samples older than `maxAge` no longer count.
template<typename ValueType = unsigned long long,
	unsigned int capacity = 8,
	unsigned int minInterval = 1000000,
	unsigned int maxAge = 60000000>
class SpeedMeter {
public:
	struct Sample {
		boost::uint64_t timestamp;
		ValueType value;

		Sample()
			: timestamp(0),
			  value(0)
			{ }
	};

private:
	boost::uint16_t start;
	boost::uint16_t count;
	Sample samples[capacity];

	static unsigned int slot(long logicalIndex, unsigned int base) {
		long result = ((long) base + logicalIndex) % (long) capacity;
		if (result < 0) {
			result += capacity;
		}
		return (unsigned int) result;
	}

	Sample &entry(long logicalIndex) {
		return samples[slot(logicalIndex, start)];
	}

	const Sample &entry(long logicalIndex) const {
		return samples[slot(logicalIndex, start)];
	}

public:
	SpeedMeter()
		: start(0),
		  count(0)
		{ }

	// The "unknown" marker: what currentSpeed() returns (as a double) when
	// fewer than two usable samples exist.
	static ValueType unknownSpeed() {
		return std::numeric_limits<ValueType>::max();
	}

	// Records `value` at `now` (wall-clock microseconds; 0 = read the clock).
	// Returns false when the sample was dropped for following the previous
	// one too closely.
	bool addSample(ValueType value, boost::uint64_t now = 0) {
		if (now == 0) {
			now = SystemTime::getUsec();
		}
		const Sample &newest = entry((long) count - 1);
		resetOnClockSkew(now);
		// A timestamp of 0 marks a fresh or cleared entry: the next sample is
		// always taken then, whatever the clock reads.
		if (newest.timestamp != 0 && now < newest.timestamp + minInterval) {
			return false;
		}

		Sample &target = samples[slot(count, start)];
		target.timestamp = now;
		target.value = value;
		if (count == capacity) {
			start = (start + 1) % capacity;
		} else {
			count++;
		}
		return true;
	}

	// When the clock went back behind the newest sample, the history is
	// meaningless: all entries are cleared (start and count stay).
	void resetOnClockSkew(boost::uint64_t now) {
		if (now < entry((long) count - 1).timestamp) {
			for (unsigned int i = 0; i < capacity; i++) {
				samples[i] = Sample();
			}
		}
	}

	// Wall-clock microseconds `maxAge` ago, or 0 early after the epoch.
	static boost::uint64_t getTimeThreshold() {
		boost::uint64_t now = SystemTime::getUsec();
		if (now > maxAge) {
			return now - maxAge;
		} else {
			return 0;
		}
	}

	// The counter's increase per second over the samples of the last
	// `maxAge`, each interval weighted by its length; unknownSpeed() when it
	// cannot be computed.
	double currentSpeed() const {
		if (count == 0) {
			return (double) unknownSpeed();
		}
		boost::uint64_t threshold = getTimeThreshold();
		unsigned int i = 0;
		while (i + 1 < count && entry(i).timestamp <= threshold) {
			i++;
		}

		double weightedSum = 0;
		double totalTime = 0;
		for (unsigned int j = i; j + 1 < count; j++) {
			const Sample &a = entry(j);
			const Sample &b = entry(j + 1);
			double dt = (double) (b.timestamp - a.timestamp);
			ValueType dv = b.value - a.value;
			weightedSum += dt * (double) dv;
			totalTime += dt;
		}

		unsigned int intervals = count - 1 - i;
		if (intervals == 0) {
			intervals = 1;
		}
		double averageInterval = totalTime / intervals;
		boost::uint64_t span = entry(count - 1).timestamp - entry(i).timestamp;
		if (span == 0) {
			return (double) unknownSpeed();
		}
		return (1000000.0 / averageInterval) * (weightedSum / (double) span);
	}

	unsigned int size() const {
		return count;
	}

	// Logical sample i: 0 is the oldest, size() - 1 the newest.
	const Sample &getSample(long i) const {
		return entry(i);
	}

	const Sample &getLastSample() const {
		return entry((long) count - 1);
	}
};

// `currentValue` when no average exists yet (`prevAverage` equals
// `nullValue`), else alpha * currentValue + (1 - alpha) * prevAverage.
inline double
expMovingAverage(double prevAverage, double currentValue, double alpha, double nullValue) {
	if (prevAverage == nullValue) {
		return currentValue;
	} else {
		return alpha * currentValue + (1 - alpha) * prevAverage;
	}
}

#endif
