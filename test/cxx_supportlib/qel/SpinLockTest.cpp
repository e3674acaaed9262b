/*
 * Checks that qel::spin_lock keeps threads apart, that try_lock() reports a held lock instead of
 * waiting, and that the scoped form unlocks during unwinding.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <qel/spin_lock.h>

using qel::spin_lock;

TEST(SpinLockTest, TryLockOnHeldLockFailsAndOtherThreadMayUnlock) {
	spin_lock l;
	ASSERT_TRUE(l.try_lock());
	EXPECT_FALSE(l.try_lock());
	// The lock is not tied to an owner: a thread that never took it may release it.
	std::thread([&]() { l.unlock(); }).join();
	EXPECT_TRUE(l.try_lock());
	l.unlock();
}

TEST(SpinLockTest, ScopedLockReleasesOnException) {
	spin_lock l;
	try {
		spin_lock::scoped_lock sl(l);
		EXPECT_FALSE(l.try_lock());
		throw std::runtime_error("leave");
	} catch (const std::runtime_error &) { }
	EXPECT_TRUE(l.try_lock());
	l.unlock();
}

TEST(SpinLockTest, ExcludesOtherThreads) {
	spin_lock l;
	long counter = 0;
	auto work = [&]() {
		for (int i = 0; i < 100000; i++) {
			spin_lock::scoped_lock sl(l);
			// A plain long, so overlapping increments could get lost and leave less than 2 *
			// 100000.
			counter++;
		}
	};
	std::thread a(work), b(work);
	a.join();
	b.join();
	EXPECT_EQ(200000, counter);
}
