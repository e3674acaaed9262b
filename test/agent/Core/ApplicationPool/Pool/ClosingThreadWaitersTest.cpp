// Which waiter a closing session serves: the first waiter of the thread on
// which it closes goes before earlier waiters of other threads, but only
// until one of those has been passed over GET_WAITER_MAX_PASS_OVERS times;
// the session a waiter gets belongs to the waiter's own thread.
#include "PoolFixture.h"

using namespace PoolTests;
using namespace std;

namespace {

Options
fromThread(Options o, unsigned int thread) {
	o.callerThread = thread;
	return o;
}

unsigned int
threadOf(Checkout &checkout) {
	return static_cast<Session *>(checkout.session().get())->thread;
}

} // namespace

class ClosingThreadWaitersTest: public PoolTest {
protected:
	Options single() {
		Options o = options();
		o.minProcesses = 1;
		o.maxProcesses = 1;
		return o;
	}
};

TEST_F(ClosingThreadWaitersTest, AWaiterOfTheClosingThreadGoesFirst) {
	Checkout &holder = getSession(fromThread(single(), 1));
	ASSERT_TRUE(settled("app", 1));
	EXPECT_EQ(1u, threadOf(holder));
	Checkout &ofThread2 = get(fromThread(single(), 2));
	Checkout &ofThread1 = get(fromThread(single(), 1));
	Checkout &ofThread3 = get(fromThread(single(), 3));

	// The close runs the served callback on the closing thread, before
	// release() returns.
	holder.release();
	EXPECT_TRUE(ofThread1.called());
	EXPECT_FALSE(ofThread2.called());
	EXPECT_EQ(1u, threadOf(ofThread1));

	// No waiter of thread 1 is left: arrival order.
	ofThread1.release();
	EXPECT_TRUE(ofThread2.called());
	EXPECT_FALSE(ofThread3.called());
	EXPECT_EQ(2u, threadOf(ofThread2));
	{
		PoolLock l(pool->syncher);
		ASSERT_EQ(1u, group()->getWaitlist.size());
		EXPECT_EQ(0u, group()->getWaitlist[0].passedOver);
	}
	ofThread2.release();
	EXPECT_TRUE(ofThread3.called());
}

TEST_F(ClosingThreadWaitersTest, AWaiterPassedOverTooOftenIsServedNext) {
	Checkout *holder = &getSession(fromThread(single(), 1));
	ASSERT_TRUE(settled("app", 1));
	Checkout &patient = get(fromThread(single(), 2));
	for (unsigned int i = 0; i < GET_WAITER_MAX_PASS_OVERS; i++) {
		Checkout &next = get(fromThread(single(), 1));
		holder->release();
		ASSERT_TRUE(next.called()) << "pass-over " << i;
		ASSERT_FALSE(patient.called()) << "pass-over " << i;
		holder = &next;
	}
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(GET_WAITER_MAX_PASS_OVERS, group()->getWaitlist[0].passedOver);
	}

	Checkout &sameThreadAgain = get(fromThread(single(), 1));
	holder->release();
	EXPECT_TRUE(patient.called());
	EXPECT_FALSE(sameThreadAgain.called());
	patient.release();
	EXPECT_TRUE(sameThreadAgain.called());
}

// A session closed without a thread (a pool thread, or a caller that gave
// none) serves in arrival order, whatever threads the waiters have.
TEST_F(ClosingThreadWaitersTest, WithoutAThreadArrivalOrderHolds) {
	Checkout &holder = getSession(single());
	ASSERT_TRUE(settled("app", 1));
	Checkout &first = get(fromThread(single(), 2));
	Checkout &second = get(single());
	holder.release();
	EXPECT_TRUE(first.called());
	EXPECT_FALSE(second.called());
}
