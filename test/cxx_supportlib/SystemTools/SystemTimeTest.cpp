#include <gtest/gtest.h>
#include <SystemTools/SystemTime.h>

namespace {

class SystemTimeTest: public ::testing::Test {
protected:
	void TearDown() override {
		SystemTime::releaseAll();
	}
};

} // namespace

TEST_F(SystemTimeTest, ClockChoice) {
	const boost::uint64_t coarse4ms = 4000000, precise = 1;
	struct Case {
		boost::uint64_t granularity, coarse, precise;
		SystemTime::ClockChoice choice;
	};
	for (Case c : {
		Case{SystemTime::GRAN_1SEC, coarse4ms, precise, SystemTime::USE_MONOTONIC_COARSE},
		Case{SystemTime::GRAN_10MSEC, coarse4ms, precise, SystemTime::USE_MONOTONIC_COARSE},
		Case{SystemTime::GRAN_1USEC, coarse4ms, precise, SystemTime::USE_MONOTONIC},
		Case{SystemTime::GRAN_1USEC, coarse4ms, 0, SystemTime::USE_WALL_CLOCK},
		Case{SystemTime::GRAN_1SEC, 0, 0, SystemTime::USE_WALL_CLOCK},
		Case{SystemTime::GRAN_10MSEC, 0, precise, SystemTime::USE_MONOTONIC} })
	{
		EXPECT_EQ(c.choice, SystemTime::chooseClock(c.granularity, c.coarse, c.precise))
			<< c.granularity << " " << c.coarse << " " << c.precise;
	}
}

TEST_F(SystemTimeTest, RealClocks) {
	time_t before = time(nullptr);
	time_t t = SystemTime::get();
	EXPECT_LE(before, t);
	EXPECT_LE((boost::uint64_t) before * 1000000, SystemTime::getUsec());

	boost::uint64_t a = SystemTime::getMonotonicUsec();
	boost::uint64_t b = SystemTime::getMonotonicUsec();
	EXPECT_LE(a, b);
	EXPECT_TRUE(SystemTimeData::initialized.load());
	EXPECT_NE(0u, SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_1SEC>());
}

TEST_F(SystemTimeTest, ForcedClocks) {
	SystemTime::force(1000);
	EXPECT_EQ(1000, SystemTime::get());
	EXPECT_EQ(1000000000u, SystemTime::getUsec());

	SystemTime::forceMonotonicUsec(42);
	EXPECT_EQ(42u, SystemTime::getMonotonicUsec());
	EXPECT_EQ(42u, SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_10MSEC>());

	SystemTime::forceAll(5500000);
	EXPECT_EQ(5, SystemTime::get());
	EXPECT_EQ(5500000u, SystemTime::getUsec());
	EXPECT_EQ(5500000u, SystemTime::getMonotonicUsec());

	SystemTime::release();
	EXPECT_LT(1000000, SystemTime::get());
	EXPECT_EQ(5500000u, SystemTime::getMonotonicUsec());
	SystemTime::releaseMonotonic();
	EXPECT_NE(5500000u, SystemTime::getMonotonicUsec());
}
