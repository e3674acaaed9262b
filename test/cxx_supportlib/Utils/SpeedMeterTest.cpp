/*
 * Feeds readings of a growing counter into a meter and checks the rate per second derived from
 * them. Each test places its samples backwards from a clock reading taken in SetUp(), since their
 * age decides whether they count. The rate comes from the differences between neighbouring
 * samples, so one sample alone gives no speed.
 */
#include <gtest/gtest.h>
#include <Utils/SpeedMeter.h>
#include <SystemTools/SystemTime.h>

namespace {

// With these settings the tests expect eight samples to be kept, a gap of one second to be
// accepted and half a second refused, and samples older than a minute to be left out.
typedef SpeedMeter<unsigned long long, 8, 1000000, 60000000> Meter;

const boost::uint64_t SECOND = 1000000;

// currentSpeed() compares against the real clock, so samples are placed
// relative to it.
class SpeedMeterTest: public ::testing::Test {
protected:
	boost::uint64_t now;
	Meter meter;

	void SetUp() override {
		now = SystemTime::getUsec();
	}

	// The marker has the counter's integer type, while speeds are doubles. Both sides must be
	// doubles, since the maximum 64-bit value rounds when converted.
	bool isUnknown(double speed) {
		return speed == (double) Meter::unknownSpeed();
	}
};

TEST_F(SpeedMeterTest, UnknownWithFewerThanTwoSamples) {
	EXPECT_TRUE(isUnknown(meter.currentSpeed()));
	EXPECT_TRUE(meter.addSample(100, now - SECOND));
	EXPECT_TRUE(isUnknown(meter.currentSpeed()));
	EXPECT_EQ(Meter::unknownSpeed(), 18446744073709551615ULL);
}

TEST_F(SpeedMeterTest, RateOverOneSecond) {
	EXPECT_TRUE(meter.addSample(100, now - 2 * SECOND));
	EXPECT_TRUE(meter.addSample(300, now - SECOND));
	EXPECT_DOUBLE_EQ(200, meter.currentSpeed());
}

TEST_F(SpeedMeterTest, UnequalIntervalsAreWeightedByLength) {
	meter.addSample(0, now - 4 * SECOND);
	meter.addSample(100, now - 3 * SECOND);   // 1 s, +100
	meter.addSample(400, now);                // 3 s, +300
	// (1e6 / 2e6) * ((1e6 * 100 + 3e6 * 300) / 4e6)
	EXPECT_DOUBLE_EQ(125, meter.currentSpeed());
}

TEST_F(SpeedMeterTest, SampleTooSoonIsIgnored) {
	meter.addSample(100, now - 2 * SECOND);
	meter.addSample(300, now - SECOND);
	EXPECT_FALSE(meter.addSample(10000, now - SECOND / 2));
	EXPECT_EQ(2u, meter.size());
	EXPECT_DOUBLE_EQ(200, meter.currentSpeed());
}

TEST_F(SpeedMeterTest, KeepsOnlyTheNewestEightSamples) {
	// The first sample is nine seconds old and the last one second old. The ninth pushes out the
	// value 0, so index 0 then holds 10, the oldest one left.
	for (unsigned int i = 0; i < 9; i++) {
		ASSERT_TRUE(meter.addSample(i * 10, now - (9 - i) * SECOND));
	}
	EXPECT_EQ(8u, meter.size());
	EXPECT_EQ(10u, meter.getSample(0).value);
	EXPECT_EQ(80u, meter.getLastSample().value);
	EXPECT_EQ(now - SECOND, meter.getLastSample().timestamp);
	EXPECT_DOUBLE_EQ(10, meter.currentSpeed());
}

TEST_F(SpeedMeterTest, SamplesOlderThanOneMinuteDoNotCount) {
	// Both ends of an interval must lie within the last minute. The step from 1000 to 1100 begins
	// 90 seconds ago and is left out, so only (1300 - 1100) / 2 s = 100 remains.
	meter.addSample(0, now - 100 * SECOND);
	meter.addSample(1000, now - 90 * SECOND);
	meter.addSample(1100, now - 10 * SECOND);
	meter.addSample(1300, now - 8 * SECOND);
	EXPECT_DOUBLE_EQ(100, meter.currentSpeed());

	// Only one of these three samples is recent, so no usable interval is left.
	Meter stale;
	stale.addSample(0, now - 100 * SECOND);
	stale.addSample(1000, now - 90 * SECOND);
	stale.addSample(5000, now - SECOND);
	EXPECT_TRUE(isUnknown(stale.currentSpeed()));
}

TEST_F(SpeedMeterTest, ClockGoingBackClearsHistory) {
	meter.addSample(100, now - 3 * SECOND);
	meter.addSample(300, now - 2 * SECOND);
	// A timestamp before the last one drops the history, but the new sample is accepted and starts
	// a fresh one.
	EXPECT_TRUE(meter.addSample(50, now - 10 * SECOND));
	EXPECT_EQ(now - 10 * SECOND, meter.getLastSample().timestamp);
	EXPECT_EQ(0u, meter.getSample(0).timestamp);
	EXPECT_TRUE(isUnknown(meter.currentSpeed()));

	// (150 - 50) / 1 s = 100, so the old readings of 100 and 300 no longer take part.
	EXPECT_TRUE(meter.addSample(150, now - 9 * SECOND));
	EXPECT_DOUBLE_EQ(100, meter.currentSpeed());
}

TEST(ExpMovingAverageTest, Cases) {
	// With -1 as both the previous average and the last argument, the new value is taken as it is.
	// Otherwise the third argument is its weight: 0.25 * 20 + 0.75 * 10 = 12.5.
	EXPECT_DOUBLE_EQ(10, expMovingAverage(-1, 10, 0.5, -1));
	EXPECT_DOUBLE_EQ(12.5, expMovingAverage(10, 20, 0.25, -1));
}

} // anonymous namespace
