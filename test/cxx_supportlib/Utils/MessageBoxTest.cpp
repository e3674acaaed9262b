/*
 * Exercises a mailbox into which senders put messages and from which receivers take them by name,
 * waiting up to a time limit. The timeout is passed by pointer, and the unused part is written
 * back so that a caller can spend it on a further wait. The tests also cover waking a receiver in
 * another thread and the release of raw data attached to a message.
 */
#include <gtest/gtest.h>
#include <Utils/MessageBox.h>

#include <boost/thread.hpp>

namespace {

class MessageBoxTest: public ::testing::Test {
protected:
	MessageBoxPtr box;

	void SetUp() override {
		box = boost::make_shared<MessageBox>();
	}
};

TEST_F(MessageBoxTest, ReceivesInArrivalOrderPerName) {
	MessagePtr first = boost::make_shared<Message>("a");
	first->value = 1;
	MessagePtr second = boost::make_shared<Message>("a");
	second->value = 2;
	box->send("other");
	box->send(first);
	box->send(second);

	EXPECT_EQ(1, box->recv("a")->value.asInt());
	EXPECT_EQ(2, box->recv("a")->value.asInt());
	// Messages nobody asked for stay.
	EXPECT_EQ(1u, box->size());
	// The sender's box is held through a weak reference, so lock() is needed to reach it and a
	// message does not keep its box alive.
	EXPECT_EQ(box, first->from.lock());
}

TEST_F(MessageBoxTest, RecvAnyTakesTheOldestMatch) {
	box->send("c");
	box->send("b");
	box->send("a");
	// Arrival decides, not the order of this list: "b" was sent before "a", so it comes out first.
	std::vector<std::string> names = { "a", "b" };
	EXPECT_EQ("b", box->recvAny(names)->name);
	EXPECT_EQ("a", box->recvAny(names)->name);
	EXPECT_EQ(1u, box->size());
}

TEST_F(MessageBoxTest, TimesOutWithAnEmptyPointerAndNoTimeLeft) {
	box->send("y");
	unsigned long long timeout = 50000;
	boost::uint64_t begin = SystemTime::getMonotonicUsec();
	EXPECT_FALSE(box->recv("x", &timeout));
	// One millisecond of slack is allowed below the 50 ms limit.
	EXPECT_GE(SystemTime::getMonotonicUsec() - begin, 49000u);
	EXPECT_EQ(0u, timeout);
	EXPECT_EQ(1u, box->size());
}

TEST_F(MessageBoxTest, WaitingReceiverGetsALaterMessageAndTheRestOfItsTime) {
	// Thirty seconds is far more than the test needs, so over 20 should remain even on a slow
	// machine. The receiver thread writes both variables, and they are read only after join().
	unsigned long long timeout = 30000000;
	MessagePtr received;
	boost::thread receiver([&]() {
		received = box->recv("x", &timeout);
	});
	// Messages with other names wake the receiver but do not satisfy it.
	box->send("y");
	box->send("x");
	receiver.join();

	ASSERT_TRUE(received != nullptr);
	EXPECT_EQ("x", received->name);
	EXPECT_GT(timeout, 20000000u);
	EXPECT_LE(timeout, 30000000u);
	EXPECT_EQ(1u, box->size());
}

TEST_F(MessageBoxTest, SubstractTimePassedNeverGoesBelowZero) {
	unsigned long long timeout = 10;
	// One second has passed against 10 microseconds left. A plain unsigned subtraction would wrap
	// to a huge timeout instead of stopping at zero.
	box->substractTimePassed(&timeout, SystemTime::getMonotonicUsec() - 1000000);
	EXPECT_EQ(0u, timeout);

	// A begin time in the future subtracts nothing.
	timeout = 10;
	box->substractTimePassed(&timeout, SystemTime::getMonotonicUsec() + 1000000);
	EXPECT_EQ(10u, timeout);
}

int freeCount;

void
countingFree(void *p) {
	freeCount++;
	delete static_cast<int *>(p);
}

TEST_F(MessageBoxTest, DataIsFreedOnceByTheLastHolder) {
	freeCount = 0;
	{
		MessagePtr message = boost::make_shared<Message>("m");
		message->data = new int(42);
		message->freeData = countingFree;
		box->send(message);
		MessagePtr taken = box->recv("m");
		// The box gave up its reference in recv(), so after this reset "taken" is the last holder
		// and the data is freed at the end of the block.
		message.reset();
		EXPECT_EQ(0, freeCount);
	}
	EXPECT_EQ(1, freeCount);

	// Data without a free function is left alone.
	int local = 0;
	{
		Message message("n");
		message.data = &local;
	}
	EXPECT_EQ(1, freeCount);
}

} // anonymous namespace
