/*
 * Blocks qel threads in reads, sleeps and condition waits and checks when an interruption request
 * ends the call with thread_interrupted and when it stays pending. Several tests share readPipe(),
 * which notes in the fixture's fields whether the read returned or threw. Where a signal has to
 * meet a blocked read, the main thread calls waitUntilInSyscall() first and only then interrupts
 * or writes the byte. The workers use the fixture and the test's locals by reference, so each test
 * joins them before it returns.
 */
#include "QelTestSupport.h"
#include <atomic>
#include <csignal>
#include <mutex>
#include <Utils/ScopeGuard.h>
#include <SystemTools/SystemTime.h>

using namespace qel;
using namespace QelTestSupport;

namespace {

class InterruptionTest: public QelTest {
protected:
	Pipe pipe;
	// A read yields -1, 0 or a byte count, so -2 still standing here means that the call threw and
	// the assignment in readPipe() was skipped.
	std::atomic<ssize_t> readResult{-2};
	std::atomic<bool> interrupted{false};
	std::string interruptedBacktrace;

	// A thread body that blocks reading the pipe; records how it ended.
	void readPipe() {
		TRACE_POINT_WITH_DATA("reading the pipe");
		char c;
		try {
			readResult = syscalls::read(pipe.readEnd(), &c, 1);
		} catch (const tracable_exception &e) {
			// Copied as text while the exception is at hand, because the main thread looks at it
			// only after the join.
			interruptedBacktrace = e.backtrace();
			// The handler catches the base class, so the cast tells an interruption from another
			// tracable exception.
			interrupted = dynamic_cast<const thread_interrupted *>(&e) != nullptr;
			// Without the rethrow, code after readPipe() in the thread body would run on as if the
			// read had succeeded.
			throw;
		}
	}
};

} // namespace

TEST_F(InterruptionTest, BlockedReadEndsWithInterruptionCarryingTracePoints) {
	qel::thread t([this]() { readPipe(); }, "reader");
	waitUntilInSyscall(t);
	t.interrupt_and_join(true);

	EXPECT_TRUE(interrupted);
	EXPECT_EQ(-2, readResult);
	EXPECT_NE(std::string::npos, interruptedBacktrace.find("(InterruptionTest.cpp:"));
	EXPECT_NE(std::string::npos, interruptedBacktrace.find(") -- reading the pipe\n"));
	EXPECT_NE(std::string::npos, interruptedBacktrace.find("readPipe"));
}

TEST_F(InterruptionTest, ReadKeepsGoingWithSyscallInterruptionDisabled) {
	qel::thread t([this]() {
		// Turns off only the breaking of system calls. The request itself is still recorded, which
		// the two lines after readPipe() check.
		this_thread::disable_syscall_interruption dsi;
		readPipe();
		EXPECT_TRUE(this_thread::interruption_requested());
		// The pending request is delivered here, outside readPipe(), so `interrupted` stays false
		// although the thread does end by interruption.
		this_thread::interruption_point();
	});
	waitUntilInSyscall(t);
	t.interrupt(true);
	// Passes only when the syscall lock is free, so the second request also meets a thread inside
	// its read.
	waitUntilInSyscall(t);
	t.interrupt(true);
	// Neither request may end the read; this byte does, which gives the result 1.
	pipe.writeByte();
	t.join();
	EXPECT_EQ(1, readResult);
	EXPECT_FALSE(interrupted);
}

TEST_F(InterruptionTest, InterruptWithoutSyscallsSendsNoSignal) {
	std::atomic<bool> reachedPoint{false};
	qel::thread t([&]() {
		readPipe();
		reachedPoint = true;
		this_thread::interruption_point();
		ADD_FAILURE() << "interruption point did not throw";
	});
	waitUntilInSyscall(t);
	// With false the blocked read is left alone. The byte ends it, and the request takes effect
	// only at interruption_point(), after reachedPoint was set.
	t.interrupt(false);
	pipe.writeByte();
	t.join();
	EXPECT_EQ(1, readResult);
	EXPECT_TRUE(reachedPoint);
}

TEST_F(InterruptionTest, SignalWithoutRequestIsInvisible) {
	qel::thread t([this]() { readPipe(); });
	waitUntilInSyscall(t);
	// These signals come with no request, so the read has to carry on instead of returning -1 with
	// EINTR.
	pthread_kill(t.native_handle(), SIGUSR1);
	pthread_kill(t.native_handle(), SIGUSR1);
	pipe.writeByte();
	t.join();
	EXPECT_EQ(1, readResult);
}

TEST_F(InterruptionTest, SleepsAreInterrupted) {
	std::atomic<int> ended{0};
	qel::thread usleeper([&]() {
		try {
			// The product is 3,600,000,000, which fits an unsigned 32-bit integer but would
			// overflow a signed one.
			syscalls::usleep(3600u * 1000000u);
		} catch (const thread_interrupted &) {
			ended++;
			throw;
		}
	});
	qel::thread sleeper([&]() {
		try {
			this_thread::sleep_for(std::chrono::hours(1));
		} catch (const thread_interrupted &) {
			ended++;
			throw;
		}
	});
	// Nothing waits for the sleeps to begin, so a request made before a sleep has to end it as
	// well. The second call passes false: sleep_for() must end without its system calls being
	// interrupted.
	usleeper.interrupt_and_join(true);
	sleeper.interrupt_and_join(false);
	EXPECT_EQ(2, ended);
}

TEST_F(InterruptionTest, SleepLastsWholeDurationDespiteSignals) {
	const boost::uint64_t duration = 200000;
	std::atomic<bool> done{false};
	boost::uint64_t elapsed = 0;
	qel::thread t([&]() {
		boost::uint64_t start = SystemTime::getMonotonicUsec();
		syscalls::usleep(duration);
		elapsed = SystemTime::getMonotonicUsec() - start;
		done = true;
	});
	waitUntilInSyscall(t);
	// A signal about every 20,000 of the 200,000 microseconds. A sleep cut short by one would make
	// `elapsed` too small, and one that started over with the full duration each time would keep
	// this loop going. `elapsed` needs no atomic because it is read after the join.
	while (!done) {
		pthread_kill(t.native_handle(), SIGUSR1);
		syscalls::usleep(20000);
	}
	t.join();
	EXPECT_GE(elapsed, duration);
}

TEST_F(InterruptionTest, ConditionWaitIsInterrupted) {
	condition_variable_any cond;
	std::mutex mutex;
	std::atomic<bool> caught{false};
	qel::thread t([&]() {
		std::unique_lock<std::mutex> l(mutex);
		try {
			// The predicate never holds, so only an interruption can end this wait.
			cond.wait(l, []() { return false; });
		} catch (const thread_interrupted &) {
			// The wait gives up the mutex while blocked and must have taken it back before the
			// exception leaves, or the handler would run without the lock.
			EXPECT_TRUE(l.owns_lock());
			caught = true;
			throw;
		}
	});
	t.interrupt_and_join(false);
	EXPECT_TRUE(caught);
}

TEST_F(InterruptionTest, ConditionWaitsForNotification) {
	condition_variable_any cond;
	std::mutex mutex;
	bool ready = false;
	qel::thread t([&]() {
		std::unique_lock<std::mutex> l(mutex);
		// Checking `ready` under the mutex keeps a notification sent before the wait begins from
		// being missed.
		cond.wait(l, [&]() { return ready; });
		EXPECT_EQ(std::cv_status::timeout, cond.wait_for(l, std::chrono::milliseconds(1)));
	});
	{
		std::lock_guard<std::mutex> l(mutex);
		ready = true;
	}
	cond.notify_all();
	t.join();
}

TEST_F(InterruptionTest, DisabledInterruptionAndRestore) {
	qel::thread t([&]() {
		// Asking does not use the request up, so the steps below start with exactly one pending.
		while (!this_thread::interruption_requested()) {
			sched_yield();
		}
		{
			// Neither the interruption point nor the sleep may throw while this object is in
			// force, despite the pending request.
			this_thread::disable_interruption di;
			this_thread::interruption_point();
			this_thread::sleep_for(std::chrono::milliseconds(1));
			// Brings back the state from before `di`, so the request held back so far is thrown at
			// the next point. Throwing consumes it, hence the false afterwards.
			this_thread::restore_interruption ri(di);
			EXPECT_THROW(this_thread::interruption_point(), thread_interrupted);
			EXPECT_FALSE(this_thread::interruption_requested());
		}
		this_thread::disable_syscall_interruption dsi;
		EXPECT_FALSE(this_thread::syscalls_interruptable());
		{
			// Holds only for this block; when it ends, the disabling by `dsi` applies again.
			this_thread::restore_syscall_interruption rsi(dsi);
			EXPECT_TRUE(this_thread::syscalls_interruptable());
		}
		EXPECT_FALSE(this_thread::syscalls_interruptable());
	});
	t.interrupt(false);
	t.join();
}

TEST_F(InterruptionTest, ScopeGuardCallsAreNotInterrupted) {
	std::atomic<bool> requested{false};
	qel::thread t([&]() {
		while (!this_thread::interruption_requested()) {
			sched_yield();
		}
		requested = true;
		// The guard's call starts with a request already pending and gets another, with syscall
		// interruption, during the read. Both must be held off until the byte arrives.
		ScopeGuard guard([this]() { readPipe(); });
		guard.runNow();
	});
	t.interrupt(false);
	while (!requested) {
		sched_yield();
	}
	waitUntilInSyscall(t);
	t.interrupt(true);
	pipe.writeByte();
	t.join();
	EXPECT_EQ(1, readResult);
}
