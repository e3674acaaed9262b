// Fixtures and helpers of the qel tests.
#ifndef _CORVANE_TEST_QEL_TEST_SUPPORT_H_
#define _CORVANE_TEST_QEL_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <qel/thread.h>

namespace QelTestSupport {

// qel initialised with interruption support, as an agent after start-up.
class QelTest: public ::testing::Test {
protected:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
	}

	void TearDown() override {
		qel::setup_random_failure_simulation(nullptr, 0);
		waitUntilOnlyMainThreadRegistered();
		qel::shutdown();
	}

	// Detached threads (group members that left) may still be on their
	// way out; shutdown() must come after they have deregistered.
	static void waitUntilOnlyMainThreadRegistered() {
		for (;;) {
			{
				std::lock_guard<std::mutex> l(qel::global_context->registry_lock);
				if (qel::global_context->registry.size() == 1) {
					return;
				}
			}
			sched_yield();
		}
	}
};

struct Pipe {
	int fds[2];

	Pipe() {
		if (::pipe(fds) != 0) {
			throw std::runtime_error("pipe() failed");
		}
	}

	~Pipe() {
		::close(fds[0]);
		::close(fds[1]);
	}

	int readEnd() const { return fds[0]; }
	int writeEnd() const { return fds[1]; }

	void writeByte() {
		EXPECT_EQ(1, ::write(fds[1], "x", 1));
	}
};

// Waits until `t` is inside an interruptible system call: its syscall lock
// is free only there. It stays there as long as the call blocks.
inline void
waitUntilInSyscall(qel::thread &t) {
	qel::spin_lock &lock = t.get_thread_local_context()->syscall_lock;
	while (!lock.try_lock()) {
		sched_yield();
	}
	lock.unlock();
}

} // namespace QelTestSupport

#endif
