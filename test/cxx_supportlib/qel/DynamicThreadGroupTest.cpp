/*
 * Tests a group of threads in which a member drops off the list when its function ends. Members
 * block on pipes, condition variables or sleeps, and the tests free them by interruption or by
 * writing a byte. Thread functions capture local objects by reference, so those must outlive the
 * threads that use them.
 */
#include "QelTestSupport.h"
#include <atomic>
#include <mutex>
#include <thread>
#include <qel/dynamic_thread_group.h>

using namespace qel;
using namespace QelTestSupport;

namespace {

class DynamicThreadGroupTest: public QelTest {
protected:
	// A member leaves a little after its function has finished, so the count has to be polled.
	// This loops forever if the count is never reached.
	static void waitForCount(dynamic_thread_group &group, unsigned int count) {
		while (group.num_threads() != count) {
			sched_yield();
		}
	}
};

} // namespace

TEST_F(DynamicThreadGroupTest, MembersThatEndLeave) {
	dynamic_thread_group group;
	std::atomic<int> runs{0};
	group.create_thread([&]() { runs++; }, "short");
	// An interruption that escapes the thread function ends that member quietly instead of
	// terminating the process.
	group.create_thread([&]() { runs++; throw thread_interrupted(); }, "interrupted");
	waitForCount(group, 0);
	EXPECT_EQ(2, runs);

	// Both calls must also return on a group that is already empty.
	group.join_all();
	group.interrupt_and_join_all();
}

TEST_F(DynamicThreadGroupTest, InterruptAndJoinAllFreesBlockedMembers) {
	Pipe pipe;
	condition_variable_any cond;
	std::mutex mutex;
	std::atomic<int> interrupted{0};
	// Declared last, so it is destroyed first: its threads are joined before the pipe, condition
	// variable and mutex they use go away.
	dynamic_thread_group group;

	group.create_thread([&]() {
		char c;
		try {
			syscalls::read(pipe.readEnd(), &c, 1);
		} catch (const thread_interrupted &) {
			interrupted++;
			throw;
		}
	}, "reader");
	group.create_thread([&]() {
		std::unique_lock<std::mutex> l(mutex);
		try {
			// The predicate never becomes true, so only an interruption can end this wait.
			cond.wait(l, []() { return false; });
		} catch (const thread_interrupted &) {
			interrupted++;
			throw;
		}
	}, "waiter", 256 * 1024);
	EXPECT_EQ(2u, group.num_threads());

	group.interrupt_and_join_all(true);
	EXPECT_EQ(2, interrupted);
	EXPECT_EQ(0u, group.num_threads());
}

TEST_F(DynamicThreadGroupTest, MemberCreatedDuringJoinAllStaysListed) {
	Pipe first, second;
	dynamic_thread_group group;
	auto reader = [](int fd) {
		return [fd]() {
			char c;
			syscalls::read(fd, &c, 1);
		};
	};
	group.create_thread(reader(first.readEnd()), "first");

	std::thread joiner([&]() { group.join_all(); });
	// join_all() takes the current members off the list before it waits for them. A count of zero
	// therefore shows that it has begun, although "first" is still blocked. The member added next
	// is not waited for, so the joiner finishes once "first" gets its byte.
	waitForCount(group, 0);
	group.create_thread(reader(second.readEnd()), "second");
	first.writeByte();
	joiner.join();

	EXPECT_EQ(1u, group.num_threads());
	// The destructor interrupts and joins the second member.
}

TEST_F(DynamicThreadGroupTest, InterruptAllReachesEveryMember) {
	std::atomic<int> interrupted{0};
	dynamic_thread_group group;
	for (int i = 0; i < 3; i++) {
		group.create_thread([&]() {
			try {
				syscalls::sleep(3600);
			} catch (const thread_interrupted &) {
				interrupted++;
			}
		});
	}
	// Interrupting is repeated until all three have reported, so the test does not depend on how
	// far each thread had got at the first call.
	while (interrupted != 3) {
		group.interrupt_all();
		syscalls::usleep(1000);
	}
	waitForCount(group, 0);
}
