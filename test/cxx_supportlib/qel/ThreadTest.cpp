/*
 * Checks how qel::thread objects, the running threads and the registry behind all_backtraces()
 * relate: texts, numbers, names, stack sizes, and what remains when the object or the registry
 * goes first. Barriers hold a worker at a known point while the main thread inspects it. Values
 * that a worker writes are plain variables, read only after a barrier or a join. The fixture's
 * TearDown() waits for the other threads to deregister, so a test must release its workers before
 * it ends.
 */
#include "QelTestSupport.h"
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <pthread.h>
#include <boost/thread/barrier.hpp>

using namespace qel;
using namespace QelTestSupport;

namespace {

// For "worker", id 0x7f10 and LWP 12 this gives "Thread 'worker' (0x7f10, LWP 12):" and a newline.
// Without std::dec the LWP would come out in hexadecimal too.
std::string
header(const std::string &name, pthread_t id, int lwp) {
	std::stringstream s;
	s << "Thread '" << name << "' (0x" << std::hex << (unsigned long) id
		<< std::dec << ", LWP " << lwp << "):\n";
	return s.str();
}

class ThreadTest: public QelTest { };

} // namespace

TEST_F(ThreadTest, AllBacktracesText) {
	// `ready` makes the worker's id, LWP and trace point visible to the main thread; `done` keeps
	// the trace point alive until both texts have been compared.
	boost::barrier ready(2), done(2);
	pthread_t workerId;
	int workerLwp = 0;

	qel::thread t([&]() {
		workerId = pthread_self();
		workerLwp = current_lwp();
		trace_point tp("void worker()", "/some/dir/Worker.cpp", 42, "request 7");
		ready.wait();
		done.wait();
	}, "worker");
	ready.wait();

	EXPECT_EQ(header("Main thread", pthread_self(), current_lwp())
		+ "     (empty)\n\n"
		+ header("worker", workerId, workerLwp)
		+ "     in 'void worker()' (Worker.cpp:42) -- request 7\n\n",
		qel::thread::all_backtraces());
	EXPECT_EQ("     in 'void worker()' (Worker.cpp:42) -- request 7\n", t.backtrace());

	done.wait();
	t.join();
	EXPECT_EQ(header("Main thread", pthread_self(), current_lwp()) + "     (empty)\n\n",
		qel::thread::all_backtraces());
	// The object still answers after the join: the name is kept and the backtrace is empty, though
	// the registry no longer lists the thread.
	EXPECT_EQ("worker", t.name());
	EXPECT_EQ("     (empty)", t.backtrace());
}

TEST_F(ThreadTest, NumbersAndDefaultNames) {
	boost::uint32_t number = 0;
	qel::thread t([&]() { number = get_thread_local_context()->number; });
	// The default name and the context's number run one apart: "Thread #2" has number 3, while the
	// main thread has 1. Joining frees no number, so the next thread is "Thread #3" with 4.
	EXPECT_EQ("Thread #2", t.name());
	t.join();
	EXPECT_EQ(3u, number);
	EXPECT_EQ(1u, get_thread_local_context()->number);

	qel::thread second([&]() { number = get_thread_local_context()->number; });
	EXPECT_EQ("Thread #3", second.name());
	second.join();
	EXPECT_EQ(4u, number);
}

TEST_F(ThreadTest, InterruptionEndsThreadQuietly) {
	// The loop can be left only by the exception from sleep_for(). It escapes the thread body and
	// must end this thread without ending the process.
	qel::thread t([]() {
		for (;;) {
			this_thread::sleep_for(std::chrono::hours(1));
		}
	});
	t.interrupt_and_join(false);
	EXPECT_FALSE(t.joinable());
}

TEST(ThreadWithoutQelTest, NotInitialized) {
	EXPECT_EQ("(QEL not initialized)", qel::thread::all_backtraces());
	std::string text;
	std::thread([&]() { text = qel::thread::current_backtrace(); }).join();
	EXPECT_EQ("(QEL not initialized)", text);

	// Starts at 1 so that the 0 expected below proves that the thread ran and found an unnumbered
	// context.
	boost::uint32_t number = 1;
	qel::thread t([&]() { number = get_thread_local_context()->number; });
	EXPECT_EQ("(unknown)", t.name());
	t.join();
	EXPECT_EQ(0u, number);
}

TEST(ThreadStackSizeTest, Rounding) {
	struct Case { boost::uint32_t requested; size_t pageSize; size_t result; };
	// 0 stays 0. Other sizes are raised to at least 16384 and then to a whole number of pages:
	// 20000 becomes 5 * 4096 = 20480, and 1 with pages of 65536 becomes 65536.
	for (Case c : { Case{0, 4096, 0}, Case{1, 4096, 16384}, Case{16383, 4096, 16384},
		Case{20000, 4096, 20480}, Case{16385, 4096, 20480}, Case{1, 65536, 65536} })
	{
		EXPECT_EQ(c.result, qel::thread::round_stack_size(c.requested, c.pageSize))
			<< c.requested << " " << c.pageSize;
	}
}

TEST(ThreadStackSizeTest, ThreadGetsTheRoundedSize) {
	size_t size = 0;
	qel::thread t([&]() {
		pthread_attr_t attr;
		// A failed assertion returns from the lambda only; `size` is then still 0 and the
		// comparison after the join fails too.
		ASSERT_EQ(0, pthread_getattr_np(pthread_self(), &attr));
		pthread_attr_getstacksize(&attr, &size);
		pthread_attr_destroy(&attr);
	}, "stack", 1024 * 1024 + 1);
	t.join();
	// One byte over 1 MiB costs a whole page: with pages of 4096, 1048577 becomes 1052672.
	EXPECT_EQ(1024 * 1024 + (size_t) sysconf(_SC_PAGESIZE), size);
}

TEST_F(ThreadTest, ThreadRegisteredAtShutdownDoesNotDeregisterLater) {
	boost::barrier registered(2), release(2);
	qel::thread t([&]() {
		registered.wait();
		release.wait();
	}, "survivor");
	registered.wait();

	// A new registry made before the old member ends must stay intact.
	qel::shutdown();
	// Also needed for TearDown(), which locks the registry and shuts qel down once more.
	qel::initialize();
	// Only now may the survivor end, so its deregistration meets a registry that never listed it
	// and must leave the main thread's entry alone.
	release.wait();
	t.join();

	EXPECT_EQ(header("Main thread", pthread_self(), current_lwp()) + "     (empty)\n\n",
		qel::thread::all_backtraces());
}

TEST_F(ThreadTest, DestroyedObjectLeavesThreadRunningAndRegistered) {
	// Declared outside the inner block because the thread goes on using them after its object is
	// gone.
	boost::barrier running(2), release(2);
	std::atomic<bool> ended{false};
	{
		qel::thread t([&]() {
			running.wait();
			release.wait();
			ended = true;
		}, "detached-worker");
		running.wait();
	}
	EXPECT_NE(std::string::npos,
		qel::thread::all_backtraces().find("Thread 'detached-worker'"));
	release.wait();
	// With no object left to join, an emptied registry is the sign that the thread has finished
	// its body.
	waitUntilOnlyMainThreadRegistered();
	EXPECT_TRUE(ended);
}

TEST(NativeThreadNameTest, LongNamesAreCutKeepingTheirNumber) {
	// Linux allows 15 bytes for a thread name. A number at the end survives the cut: 13 characters
	// plus " 1", or 12 plus " 12". A number elsewhere in the name, or one as long as the ten
	// digits in the last case, gets a plain cut.
	const struct { const char *given, *native; } cases[] = {
		{ "worker", "worker" },
		{ "Exactly 15 byte", "Exactly 15 byte" },
		{ "Main event loop: thread 1", "Main event lo 1" },
		{ "Main event loop: thread 12", "Main event l 12" },
		{ "Main event loop: thread 1: libuv poller", "Main event loop" },
		{ "A name ending in 1234567890", "A name ending i" },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.native, native_thread_name(c.given)) << c.given;
	}
}

TEST_F(ThreadTest, TheSystemShowsALongNameInItsNativeForm) {
	std::string comm;
	qel::thread t([&]() {
		// This path refers to the thread that opens it, so the read has to happen inside `t`.
		std::ifstream f("/proc/thread-self/comm");
		std::getline(f, comm);
	}, "Main event loop: thread 7");
	t.join();
	EXPECT_EQ("Main event lo 7", comm);
}
