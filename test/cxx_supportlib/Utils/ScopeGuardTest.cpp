/*
 * Tests a guard that runs a callback when its scope ends, a scoped lock whose locking is optional,
 * and a timer. The guard turns thread interruption off around its callback unless told otherwise,
 * and restores it afterwards. The timer test forces the monotonic clock to chosen values, so
 * elapsed times are exact.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <Utils/ScopeGuard.h>
#include <Utils/Timer.h>

using namespace qel::this_thread;

TEST(ScopeGuardTest, RunsOnceWithInterruptionDisabled) {
	int calls = 0;
	// Both start as true, so the checks fail if the callback does not run or runs with
	// interruption on.
	bool interruptionSeen = true, syscallsSeen = true;
	{
		ScopeGuard g([&]() {
			calls++;
			interruptionSeen = interruption_enabled();
			syscallsSeen = syscalls_interruptable();
		});
	}
	EXPECT_EQ(1, calls);
	EXPECT_FALSE(interruptionSeen);
	EXPECT_FALSE(syscallsSeen);
	EXPECT_TRUE(interruption_enabled());
	EXPECT_TRUE(syscalls_interruptable());

	{
		// The second argument leaves interruption as the surrounding code had it.
		ScopeGuard g([&]() { interruptionSeen = interruption_enabled(); }, true);
	}
	EXPECT_TRUE(interruptionSeen);
}

TEST(ScopeGuardTest, ClearRunNowAndEmpty) {
	int calls = 0;
	{
		ScopeGuard g([&]() { calls++; });
		g.clear();
	}
	EXPECT_EQ(0, calls);
	{
		ScopeGuard g([&]() { calls++; });
		g.runNow();
		EXPECT_EQ(1, calls);
	}
	EXPECT_EQ(1, calls);
	{
		// The extra parentheses keep this from being parsed as a function declaration. An empty
		// function must do no harm at scope exit.
		ScopeGuard g((boost::function<void ()>()));
	}

	ScopeGuard throwing([]() { throw std::runtime_error("to the caller"); });
	// runNow() lets the exception out but still restores interruption. The guard must also count
	// as used, or its destructor would call the throwing function again at the end of the test.
	EXPECT_THROW(throwing.runNow(), std::runtime_error);
	EXPECT_TRUE(interruption_enabled());
}

TEST(ScopeGuardTest, DynamicScopedLock) {
	boost::mutex m;
	{
		// With false the mutex is not locked here, and the destructor must not unlock it.
		DynamicScopedLock l(m, false);
		EXPECT_TRUE(m.try_lock());
		m.unlock();
	}
	{
		DynamicScopedLock l(m);
		EXPECT_FALSE(m.try_lock());
	}
	EXPECT_TRUE(m.try_lock());
	m.unlock();
}

TEST(TimerTest, MeasuresOnTheMonotonicClock) {
	SystemTime::forceMonotonicUsec(10000000);
	Timer<> stopped;
	EXPECT_EQ(0u, stopped.elapsed());
	EXPECT_EQ(0u, stopped.usecElapsed());

	Timer<SystemTime::GRAN_1USEC> t(true);
	SystemTime::forceMonotonicUsec(11500999);
	// Milliseconds are cut off, not rounded: 11500999 - 10000000 = 1500999 microseconds gives
	// 1500.
	EXPECT_EQ(1500u, t.elapsed());
	EXPECT_EQ(1500999u, t.usecElapsed());

	// Starting again measures from this moment and drops the earlier time.
	t.start();
	SystemTime::forceMonotonicUsec(11600999);
	EXPECT_EQ(100u, t.elapsed());
	t.stop();
	EXPECT_EQ(0u, t.elapsed());
	EXPECT_EQ(0u, t.usecElapsed());
	// The forced clock is shared by the process, so it is released for later tests.
	SystemTime::releaseAll();
}
