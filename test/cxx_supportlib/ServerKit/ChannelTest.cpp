/*
 * Drives a Channel through its states and checks what its consumer, its producer and its owner get
 * to see. The fixture creates one channel on the loop thread, wires it to a TracingConsumer that
 * plays both consumer and producer, and gives it an owner that counts references. Tests feed data,
 * let the consumer take, defer, stop or fail, and then compare the recorded calls and the state.
 * Deliveries that the channel plans for later need runLoopTurns() before they can be checked. The
 * death tests at the end break a precondition on purpose and match the resulting abort message.
 */
#include "ChannelFixture.h"
#include <cerrno>

using namespace ServerKitTest;
using ServerKit::Channel;

namespace {

class ServerKitChannelTest: public ChannelTest {
protected:
	std::unique_ptr<Channel> channel;
	TracingConsumer consumer;
	TestHooks owner;

	// The base SetUp() must come first, since the channel needs its context and onLoop() needs the
	// running loop. The consumer is attached before reinitialize() opens the channel for input.
	void SetUp() override {
		ChannelTest::SetUp();
		onLoop([&]() {
			channel.reset(new Channel());
			channel->setContext(context.get());
			channel->hooks = &owner.hooks;
			consumer.attach(*channel);
			channel->reinitialize();
		});
	}

	// The channel is destroyed on the loop thread while loop and context still exist; the base
	// TearDown() then removes both. detach() needs the channel's address, so it precedes the
	// reset.
	void TearDown() override {
		onLoop([&]() {
			consumer.detach(*channel);
			channel.reset();
		});
		ChannelTest::TearDown();
	}

	// Feeds `data` on the loop thread; returns feed()'s result.
	int feed(const std::string &data) {
		int result;
		// An empty string becomes a default mbuf, which the channel takes as the end of the
		// stream. The consumer's first callback runs inside feed(), so its effects are visible as
		// soon as this returns.
		onLoop([&]() { result = channel->feed(data.empty() ? mbuf() : makeBuffer(data)); });
		return result;
	}

	unsigned int state() {
		unsigned int result;
		onLoop([&]() { result = channel->state; });
		return result;
	}
};

} // namespace

TEST_F(ServerKitChannelTest, StartsEndedAndAcceptsInputAfterReinitialize) {
	onLoop([&]() {
		Channel fresh;
		EXPECT_FALSE(fresh.acceptingInput());
		EXPECT_TRUE(fresh.ended());
		EXPECT_FALSE(fresh.mayAcceptInputLater());
		EXPECT_EQ(Json::Value(true), fresh.inspectAsJson()["end_acked"]);
		fresh.reinitialize();
		EXPECT_TRUE(fresh.acceptingInput());
		EXPECT_FALSE(fresh.inspectAsJson()["callback_in_progress"].asBool());
	});
}

// Every transition that a consumer or producer can cause, from every state
// in which the operation is allowed. The channel is put into the state
// directly, with 10 bytes left in its buffer where the state can hold
// undelivered bytes.
TEST_F(ServerKitChannelTest, TransitionTable) {
	enum Op { FEED_ERROR, CONSUMED_4, CONSUMED_4_END, CONSUMED_10, STOP, START };
	// What one operation must do to a channel placed in state `from`. `to` is the state right
	// after the operation returns, before the loop gets another turn, so a delivery that was
	// merely scheduled shows up as PLANNING_TO_CALL and not as a data callback.
	struct Row {
		Channel::State from;
		Op op;
		Channel::State to;
		bool consumedCallbackRuns;
		bool dataCallbackRuns;
	};
	// The 10 buffered bytes decide many outcomes. In WAITING_FOR_CALLBACK, consuming 4 leaves 6,
	// so a further call is planned and the producer hears nothing yet; consuming 10 empties the
	// buffer, so the channel goes to IDLE and the consumed callback runs; consuming 4 with the end
	// flag finishes the channel despite the 6 bytes left.
	const Row rows[] = {
		{ Channel::IDLE, FEED_ERROR, Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, true },
		{ Channel::IDLE, STOP, Channel::STOPPED, false, false },
		{ Channel::IDLE, START, Channel::IDLE, false, false },

		{ Channel::WAITING_FOR_CALLBACK, FEED_ERROR, Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::WAITING_FOR_CALLBACK, CONSUMED_4, Channel::PLANNING_TO_CALL, false, false },
		{ Channel::WAITING_FOR_CALLBACK, CONSUMED_10, Channel::IDLE, true, false },
		{ Channel::WAITING_FOR_CALLBACK, CONSUMED_4_END, Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::WAITING_FOR_CALLBACK, STOP, Channel::STOPPED_WHILE_WAITING, false, false },
		{ Channel::WAITING_FOR_CALLBACK, START, Channel::WAITING_FOR_CALLBACK, false, false },

		{ Channel::STOPPED, STOP, Channel::STOPPED, false, false },
		{ Channel::STOPPED, START, Channel::PLANNING_TO_CALL, false, false },

		{ Channel::STOPPED_WHILE_WAITING, CONSUMED_4, Channel::STOPPED, false, false },
		{ Channel::STOPPED_WHILE_WAITING, CONSUMED_4_END, Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::STOPPED_WHILE_WAITING, STOP, Channel::STOPPED_WHILE_WAITING, false, false },
		{ Channel::STOPPED_WHILE_WAITING, START, Channel::WAITING_FOR_CALLBACK, false, false },

		{ Channel::PLANNING_TO_CALL, FEED_ERROR, Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::PLANNING_TO_CALL, STOP, Channel::STOPPED, false, false },
		{ Channel::PLANNING_TO_CALL, START, Channel::PLANNING_TO_CALL, false, false },

		{ Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, FEED_ERROR,
		  Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, CONSUMED_4,
		  Channel::EOF_OR_ERROR_ACKNOWLEDGED, true, false },
		{ Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, STOP,
		  Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, false, false },
		{ Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, START,
		  Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR, false, false },

		{ Channel::EOF_OR_ERROR_ACKNOWLEDGED, FEED_ERROR, Channel::EOF_OR_ERROR_ACKNOWLEDGED, false, false },
		{ Channel::EOF_OR_ERROR_ACKNOWLEDGED, STOP, Channel::EOF_OR_ERROR_ACKNOWLEDGED, false, false },
		{ Channel::EOF_OR_ERROR_ACKNOWLEDGED, START, Channel::EOF_OR_ERROR_ACKNOWLEDGED, false, false },
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::Message() << "from " << row.from << " op " << row.op);
		// Each row gets its own channel and consumer, so no state or recorded call carries over
		// from the row before.
		onLoop([&]() {
			Channel ch;
			ch.setContext(context.get());
			TracingConsumer c;
			c.attach(ch);
			ch.reinitialize();
			// These three states are tested with an empty buffer; the others get the 10 bytes.
			bool holdsBytes = row.from != Channel::IDLE
				&& row.from != Channel::WAITING_FOR_CALLBACK_WITH_EOF_OR_ERROR
				&& row.from != Channel::EOF_OR_ERROR_ACKNOWLEDGED;
			if (holdsBytes) {
				ch.buffer = makeBuffer("0123456789");
			}
			// Assigning the state skips the channel's own transitions: a row starting in
			// PLANNING_TO_CALL has no call queued on the loop, and one starting in a waiting state
			// never ran a data callback.
			ch.state = row.from;

			switch (row.op) {
			case FEED_ERROR: ch.feedError(EIO); break;
			case CONSUMED_4: ch.consumed(4, false); break;
			case CONSUMED_4_END: ch.consumed(4, true); break;
			case CONSUMED_10: ch.consumed(10, false); break;
			case STOP: ch.stop(); break;
			case START: ch.start(); break;
			}

			EXPECT_EQ((unsigned int) row.to, ch.state);
			EXPECT_EQ(row.consumedCallbackRuns, !c.consumedSizes.empty());
			EXPECT_EQ(row.dataCallbackRuns, !c.calls.empty());
			// This covers the row that starts in EOF_OR_ERROR_ACKNOWLEDGED too: a late error is
			// still stored in errcode, although neither callback runs.
			if (row.op == FEED_ERROR) {
				EXPECT_EQ(EIO, ch.errcode);
				EXPECT_TRUE(ch.hasError());
			}
			if (row.op == CONSUMED_4 || row.op == CONSUMED_4_END) {
				if (row.consumedCallbackRuns) {
					// The reported size is what was really in the buffer: 4 of the 10 bytes, or 0
					// where the row began with an empty buffer and there was nothing to take.
					EXPECT_EQ(holdsBytes ? 4u : 0u, c.consumedSizes.back());
				}
				// The unconsumed rest stays in the buffer even when consumed() ends the channel.
				if (holdsBytes) {
					EXPECT_EQ("456789", std::string(ch.buffer.start, ch.buffer.size()));
				}
			}
			c.detach(ch);
		});
	}
}

// The end of the stream is offered to the consumer as an empty buffer, and the producer is told
// that 0 bytes were consumed, so it gets its report even though no data was involved.
TEST_F(ServerKitChannelTest, EmptyFeedEndsTheStream) {
	EXPECT_EQ(0, feed(""));
	onLoop([&]() {
		ASSERT_EQ(1u, consumer.calls.size());
		EXPECT_TRUE(consumer.gotEnd());
		EXPECT_EQ((unsigned int) Channel::EOF_OR_ERROR_ACKNOWLEDGED, channel->state);
		EXPECT_EQ(std::vector<unsigned int>{0}, consumer.consumedSizes);
		EXPECT_TRUE(channel->inspectAsJson()["end_acked"].asBool());
		EXPECT_FALSE(channel->mayAcceptInputLater());
	});
}

// Taking 3 bytes at a time, the consumer is offered 10, 7, 4 and finally 1 byte, all within the
// one feed(). The producer gets a single report of the total, 10, and not one per call. The
// owner's count peaks at 1 and returns to 0, so the references taken along the way never pile up.
TEST_F(ServerKitChannelTest, PartialSynchronousConsumptionReoffersTheRestAtOnce) {
	consumer.action = TracingConsumer::TAKE_N;
	consumer.n = 3;
	EXPECT_EQ(0, feed("0123456789"));
	onLoop([&]() {
		ASSERT_EQ(4u, consumer.calls.size());
		EXPECT_EQ("0123456789", consumer.calls[0].data);
		EXPECT_EQ("3456789", consumer.calls[1].data);
		EXPECT_EQ("9", consumer.calls[3].data);
		EXPECT_EQ("0123456789", consumer.received);
		EXPECT_EQ(std::vector<unsigned int>{10}, consumer.consumedSizes);
		EXPECT_TRUE(channel->acceptingInput());
		EXPECT_EQ(0, owner.refs);
		EXPECT_EQ(1, owner.maxRefs);
	});
}

TEST_F(ServerKitChannelTest, DisconnectedOwnerIsNotOfferedTheRest) {
	consumer.action = TracingConsumer::TAKE_N;
	consumer.n = 3;
	// The owner disconnects during the first call. The 3 bytes taken there are still reported, but
	// the other 7 are not offered and the channel is left in CALLING, so it accepts no further
	// input.
	consumer.onCall = [&](Channel *) { owner.connected = false; };
	feed("0123456789");
	onLoop([&]() {
		EXPECT_EQ(1u, consumer.calls.size());
		EXPECT_EQ(std::vector<unsigned int>{3}, consumer.consumedSizes);
		EXPECT_EQ((unsigned int) Channel::CALLING, channel->state);
	});
}

TEST_F(ServerKitChannelTest, OversizedCountsMeanTheWholeBuffer) {
	consumer.action = TracingConsumer::TAKE_N;
	consumer.n = 1000;
	feed("0123456789");
	onLoop([&]() {
		EXPECT_EQ(1u, consumer.calls.size());
		EXPECT_EQ(std::vector<unsigned int>{10}, consumer.consumedSizes);
		EXPECT_TRUE(channel->acceptingInput());
	});

	consumer.action = TracingConsumer::DEFER;
	EXPECT_EQ(-1, feed("abc"));
	onLoop([&]() {
		// Only 3 bytes are waiting, so the count is cut down to 3 and the producer is told 3, not
		// 500.
		channel->consumed(500, false);
		EXPECT_TRUE(channel->acceptingInput());
		EXPECT_EQ(3u, consumer.consumedSizes.back());
	});
}

TEST_F(ServerKitChannelTest, LateAcknowledgementDeliversTheRestOnTheNextLoopTurn) {
	consumer.action = TracingConsumer::DEFER;
	EXPECT_EQ(-1, feed("0123456789"));
	EXPECT_EQ((unsigned int) Channel::WAITING_FOR_CALLBACK, state());
	// The 4 bytes acknowledged here are not reported on their own. The producer waits until the
	// remaining 6 are taken in the planned call and then gets one report of 10.
	onLoop([&]() {
		consumer.action = TracingConsumer::TAKE_ALL;
		channel->consumed(4, false);
		// Never from inside consumed().
		EXPECT_EQ(1u, consumer.calls.size());
		EXPECT_EQ((unsigned int) Channel::PLANNING_TO_CALL, channel->state);
		EXPECT_TRUE(consumer.consumedSizes.empty());
	});
	runLoopTurns();
	onLoop([&]() {
		ASSERT_EQ(2u, consumer.calls.size());
		EXPECT_EQ("456789", consumer.calls[1].data);
		EXPECT_EQ(std::vector<unsigned int>{10}, consumer.consumedSizes);
		EXPECT_TRUE(channel->acceptingInput());
		EXPECT_EQ(0, owner.refs);
	});
}

// feed() returns -1 here although the consumer took all 10 bytes, because a stopped channel has
// not finished with the buffer from the producer's point of view. start() finds nothing left to
// deliver and therefore reports the 10 bytes at once, without waiting for a loop turn.
TEST_F(ServerKitChannelTest, StopInsideTheCallbackHoldsTheConsumedCallbackUntilStart) {
	consumer.action = TracingConsumer::STOP;
	consumer.n = 10;
	EXPECT_EQ(-1, feed("0123456789"));
	onLoop([&]() {
		EXPECT_EQ((unsigned int) Channel::STOPPED, channel->state);
		EXPECT_FALSE(channel->isStarted());
		EXPECT_TRUE(channel->mayAcceptInputLater());
		EXPECT_TRUE(consumer.consumedSizes.empty());
		channel->start();
		EXPECT_TRUE(channel->acceptingInput());
		EXPECT_EQ(std::vector<unsigned int>{10}, consumer.consumedSizes);
	});

	// With bytes left, start() plans the call of the rest.
	consumer.n = 4;
	feed("abcdefghij");
	onLoop([&]() {
		// The consumer would otherwise stop the channel again when the remaining 6 bytes arrive.
		// Those 6 and the 4 taken earlier make up the report of 10 below.
		consumer.action = TracingConsumer::TAKE_ALL;
		channel->start();
		EXPECT_EQ((unsigned int) Channel::PLANNING_TO_CALL, channel->state);
	});
	runLoopTurns();
	onLoop([&]() {
		EXPECT_EQ("efghij", consumer.calls.back().data);
		EXPECT_EQ(10u, consumer.consumedSizes.back());
	});
}

// A planId of 0 means that no call is planned. Stopping drops the plan but keeps the 6 unconsumed
// bytes, and start() plans their delivery anew.
TEST_F(ServerKitChannelTest, StopWhilePlanningCancelsThePlannedCall) {
	consumer.action = TracingConsumer::DEFER;
	feed("0123456789");
	onLoop([&]() {
		consumer.action = TracingConsumer::TAKE_ALL;
		channel->consumed(4, false);
		channel->stop();
		EXPECT_EQ(0u, channel->planId);
	});
	runLoopTurns();
	onLoop([&]() {
		EXPECT_EQ(1u, consumer.calls.size());
		channel->start();
	});
	runLoopTurns();
	onLoop([&]() {
		ASSERT_EQ(2u, consumer.calls.size());
		EXPECT_EQ("456789", consumer.calls[1].data);
	});
}

// The loop takes a whole batch of commands off its queue before running
// them; a planned call in that batch can no longer be cancelled.
TEST_F(ServerKitChannelTest, PlannedCallStoppedFromTheSameLoopBatchStaysStopped) {
	Channel other;
	TracingConsumer otherConsumer;
	otherConsumer.action = TracingConsumer::DEFER;
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		other.setContext(context.get());
		otherConsumer.attach(other);
		other.reinitialize();
		channel->feed(makeBuffer("0123456789"));
		other.feed(makeBuffer("abcdefghij"));
		consumer.action = TracingConsumer::TAKE_ALL;
		otherConsumer.action = TracingConsumer::TAKE_ALL;
		// Set after both feeds, so it first runs in this channel's planned call. By then the
		// planned call of `other` is already off the queue, and that call has to notice by itself
		// that its channel was stopped.
		consumer.onCall = [&](Channel *) { other.stop(); };
		// Both planned calls land in one batch, this channel's first.
		channel->consumed(4, false);
		other.consumed(4, false);
	});
	runLoopTurns();
	onLoop([&]() {
		EXPECT_EQ(1u, otherConsumer.calls.size());
		EXPECT_EQ((unsigned int) Channel::STOPPED, other.state);
		other.start();
	});
	runLoopTurns();
	onLoop([&]() {
		ASSERT_EQ(2u, otherConsumer.calls.size());
		EXPECT_EQ("efghij", otherConsumer.calls[1].data);
		// `other` lives on the test thread's stack, so it is detached and deinitialised on the
		// loop thread before the test returns and destroys it.
		otherConsumer.detach(other);
		other.deinitialize();
	});
}

// An error does not wait for the deferred acknowledgement: the channel ends at once and reports 0
// bytes, since none of the 10 were acknowledged. The state report then describes the error and
// leaves out the "ended" key.
TEST_F(ServerKitChannelTest, ErrorOvertakesADeferral) {
	consumer.action = TracingConsumer::DEFER;
	feed("0123456789");
	onLoop([&]() {
		channel->feedError(ECONNRESET);
		EXPECT_EQ((unsigned int) Channel::EOF_OR_ERROR_ACKNOWLEDGED, channel->state);
		EXPECT_EQ(std::vector<unsigned int>{0}, consumer.consumedSizes);
		Json::Value doc = channel->inspectAsJson();
		EXPECT_EQ(ECONNRESET, doc["error"].asInt());
		EXPECT_TRUE(doc["error_acked"].asBool());
		EXPECT_FALSE(doc.isMember("ended"));
	});
}

// After feeding the error, the callback still returns that it took all 10 bytes. That answer
// arrives at a channel that has already ended and must not trigger a second report.
TEST_F(ServerKitChannelTest, ErrorFedByTheConsumerItselfReportsOnce) {
	consumer.onCall = [](Channel *ch) { ch->feedError(EPIPE); };
	feed("0123456789");
	onLoop([&]() {
		EXPECT_EQ(1u, consumer.consumedSizes.size());
		EXPECT_EQ(EPIPE, channel->errcode);
		EXPECT_TRUE(channel->ended());
	});
}

// The callback still returns 3 after deinitialising its own channel, so the channel has to discard
// that answer instead of applying it to a buffer it has given up.
TEST_F(ServerKitChannelTest, DeinitializeInsideTheCallback) {
	consumer.action = TracingConsumer::TAKE_N;
	consumer.n = 3;
	consumer.onCall = [](Channel *ch) { ch->deinitialize(); };
	feed("0123456789");
	onLoop([&]() {
		// The call loop returned at once: no re-offer, no consumed callback.
		EXPECT_EQ(1u, consumer.calls.size());
		EXPECT_TRUE(consumer.consumedSizes.empty());
		EXPECT_TRUE(channel->buffer.empty());
		EXPECT_EQ(1u, channel->generation);
	});
}

TEST_F(ServerKitChannelTest, DeinitializeCancelsAPlannedCall) {
	consumer.action = TracingConsumer::DEFER;
	feed("0123456789");
	onLoop([&]() {
		channel->consumed(4, false);
		channel->deinitialize();
		EXPECT_EQ(0u, channel->planId);
	});
	runLoopTurns();
	onLoop([&]() {
		EXPECT_EQ(1u, consumer.calls.size());
	});
}


// The "[BUG] " reports of broken invariants.
class ServerKitChannelDeathTest: public ServerKitChannelTest {
protected:
	void SetUp() override {
		// The loop thread is already running when a death test starts, and a plain fork would copy
		// just the calling thread. In this style the child runs the test binary again up to the
		// death statement, SetUp() included, and so has a loop thread of its own.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		ServerKitChannelTest::SetUp();
	}
};

// A new channel is in its ended state, 9, while feed() demands IDLE, 0. The second case calls
// reinitialize() to get past that check and reach the one on bytesConsumed.
TEST_F(ServerKitChannelDeathTest, FeedingABusyChannel) {
	EXPECT_DEATH({
		Channel ch;
		ch.feed(mbuf());
	}, "\\[BUG\\] Expected state to be 0, got 9");
	EXPECT_DEATH({
		Channel ch;
		ch.reinitialize();
		ch.bytesConsumed = 3;
		ch.feed(mbuf());
	}, "\\[BUG\\] Expected bytesConsumed to be 0, got 3");
}

TEST_F(ServerKitChannelDeathTest, FeedingAnErrorToAStoppedChannel) {
	EXPECT_DEATH({
		Channel ch;
		ch.reinitialize();
		ch.stop();
		ch.feedError(EIO);
	}, "\\[BUG\\] May not call feedError\\(\\) while in the STOPPED, "
		"STOPPED_WHILE_CALLING or STOPPED_WHILE_WAITING state");
}

TEST_F(ServerKitChannelDeathTest, UnknownState) {
	EXPECT_DEATH({
		Channel ch;
		ch.state = 12;
		ch.stop();
	}, "\\[BUG\\] Unknown state12");
}

TEST_F(ServerKitChannelDeathTest, PlannedCallInTheWrongState) {
	consumer.action = TracingConsumer::DEFER;
	// The whole scenario sits inside the death statement, because the abort happens on the loop
	// thread when the planned call runs and finds STOPPED (3) where it expects PLANNING_TO_CALL
	// (6).
	EXPECT_DEATH({
		feed("0123456789");
		onLoop([&]() {
			channel->consumed(4, false);
			// Bypasses stop(), which would cancel the planned call.
			channel->state = Channel::STOPPED;
		});
		runLoopTurns();
	}, "\\[BUG\\] Expected state to be 6, got 3");
}

// A reinitialised channel has handed out no buffer, so there is nothing to acknowledge. The
// pattern is the text of the violated condition, not a "[BUG]" report.
TEST_F(ServerKitChannelDeathTest, ConsumedWithoutDeferral) {
	EXPECT_DEATH({
		Channel ch;
		ch.reinitialize();
		ch.consumed(1, false);
	}, "state != IDLE");
}
