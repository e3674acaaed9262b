#include "ChannelFixture.h"
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>
#include <ServerKit/FdSinkChannel.h>
#include <ServerKit/FdSourceChannel.h>

using namespace ServerKitTest;
using ServerKit::Channel;
using ServerKit::FdSinkChannel;
using ServerKit::FdSourceChannel;

namespace {

class ServerKitFdChannelsTest: public ChannelTest {
protected:
	int fds[2];  // fds[0] is the channel's end, fds[1] the peer's
	std::unique_ptr<FdSourceChannel> source;
	std::unique_ptr<FdSinkChannel> sink;
	TracingConsumer consumer;
	// Other sources on edges, on descriptors of their own, that never read;
	// how many of them count for the poller's rule of the one alone.
	std::vector<std::unique_ptr<FdSourceChannel>> others;
	std::vector<int> otherFds;
	unsigned int countedOthers = 0;

	void SetUp() override {
		ChannelTest::SetUp();
		makeSocketPair(fds);
	}

	void TearDown() override {
		onLoop([&]() {
			if (source != nullptr) {
				consumer.detach(*source);
			}
			if (sink != nullptr) {
				consumer.detach(*sink);
			}
			source.reset();
			sink.reset();
			clearOthers();
		});
		// The loop applies the stopped watchers' changes on its next
		// iteration; close the descriptors only once it has stopped.
		ChannelTest::TearDown();
		closePeer();
		close(fds[0]);
		for (int fd : otherFds) {
			close(fd);
		}
	}

	void closePeer() {
		if (fds[1] != -1) {
			close(fds[1]);
			fds[1] = -1;
		}
	}

	// `onEdges`: readiness from the context's edge-triggered poller, as
	// a server's clients have it; the poller takes a source only when it is
	// not the only one (`bindOther` first), or beside one that reads on
	// edges always.
	void startSource(bool onEdges = false) {
		onLoop([&]() {
			source.reset(new FdSourceChannel());
			source->setContext(context.get());
			// The source keeps its consumed callback for itself.
			consumer.attach(*source, true, false);
			source->readsOnEdges = onEdges;
			source->reinitialize(fds[0]);
			EXPECT_EQ(onEdges && countedOthers > 0, source->watchesEdges());
			source->startReading();
		});
	}

	// On the loop: binds `channel` to fds[0] on edges always, as an
	// application connection's source is, taking over `parkedIn`'s
	// registration when given one.
	void bindAlways(FdSourceChannel &channel, ServerKit::EdgeParking parkedIn = -1) {
		channel.setContext(context.get());
		channel.readsOnEdges = true;
		channel.readsOnEdgesAlways = true;
		channel.reinitialize(fds[0], parkedIn);
	}

	// On the loop: `source`, consumed by the test, bound as bindAlways does
	// (reading not started).
	void startAlwaysSource(ServerKit::EdgeParking parkedIn) {
		source.reset(new FdSourceChannel());
		consumer.attach(*source, true, false);
		bindAlways(*source, parkedIn);
	}

	// Binds another source on edges (`always`: even alone, counted for
	// nothing), which reads nothing. Its peer's end is `otherFds.back()`.
	FdSourceChannel *bindOther(bool always = false) {
		int pair[2];
		makeSocketPair(pair);
		otherFds.push_back(pair[0]);
		otherFds.push_back(pair[1]);
		FdSourceChannel *other = new FdSourceChannel();
		onLoop([&]() {
			others.emplace_back(other);
			other->setContext(context.get());
			other->readsOnEdges = true;
			other->readsOnEdgesAlways = always;
			other->reinitialize(pair[0]);
		});
		countedOthers += always ? 0 : 1;
		return other;
	}

	// On the loop.
	void clearOthers() {
		others.clear();
		countedOthers = 0;
	}

	void startSink() {
		onLoop([&]() {
			sink.reset(new FdSinkChannel());
			sink->setContext(context.get());
			consumer.attach(*sink, false, true);
			sink->reinitialize(fds[0]);
		});
	}

	void peerWrite(const std::string &data) {
		ASSERT_EQ((ssize_t) data.size(), write(fds[1], data.data(), data.size()));
	}

	// Reads from the peer end until `size` bytes arrived.
	std::string peerRead(size_t size) {
		std::string result;
		char buf[65536];
		while (result.size() < size) {
			ssize_t ret = read(fds[1], buf, std::min(sizeof(buf), size - result.size()));
			if (ret <= 0) {
				break;
			}
			result.append(buf, ret);
		}
		return result;
	}
};

} // namespace

TEST_F(ServerKitFdChannelsTest, SourceDeliversDataThenEndOfFile) {
	startSource();
	peerWrite("hello");
	waitUntil([&]() { return consumer.received == "hello"; });
	closePeer();
	waitUntil([&]() { return consumer.gotEnd(); });
	onLoop([&]() {
		EXPECT_EQ(0, consumer.lastErrcode());
		EXPECT_FALSE(ev_is_active(&source->watcher));
		EXPECT_TRUE(source->ended());
		Json::Value doc = source->inspectAsJson();
		EXPECT_TRUE(doc["initialized"].asBool());
		EXPECT_FALSE(doc["io_watcher_active"].asBool());
	});
}

TEST_F(ServerKitFdChannelsTest, SourceShortReadsShareOneBlock) {
	startSource();
	peerWrite(std::string(100, 'a'));
	waitUntil([&]() { return consumer.calls.size() == 1; });
	peerWrite(std::string(100, 'b'));
	waitUntil([&]() { return consumer.calls.size() == 2; });
	onLoop([&]() {
		EXPECT_EQ(consumer.calls[0].start + 100, consumer.calls[1].start);
		EXPECT_EQ(std::string(100, 'b'), consumer.calls[1].data);
	});
}

// A server client's source gives a drained block back to the pool unless a
// consumer still holds bytes of it, in which case the block is shared as
// usual.
TEST_F(ServerKitFdChannelsTest, SourceReleasesAnUnsharedBlockWhenDrained) {
	std::vector<mbuf> held;
	startSource();
	onLoop([&]() {
		source->releasesUnsharedBlockWhenDrained = true;
	});

	struct Case { bool consumerHolds; const char *data; bool sharesWithPrevious; };
	const Case cases[] = {
		{ false, "a", false },
		{ false, "b", false },
		{ true, "c", false },
		{ true, "d", true },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(Case); i++) {
		const Case &c = cases[i];
		onLoop([&]() {
			consumer.onCall = nullptr;
			if (c.consumerHolds) {
				consumer.onCall = [&](Channel *channel) { held.push_back(channel->buffer); };
			}
		});
		peerWrite(std::string(100, c.data[0]));
		waitUntil([&]() { return consumer.calls.size() == i + 1; });
		onLoop([&]() {
			EXPECT_EQ(std::string(100, c.data[0]), consumer.calls[i].data);
			EXPECT_EQ(c.consumerHolds, !source->readBuffer.empty()) << c.data;
			EXPECT_EQ(c.consumerHolds ? 1u : 0u, context->mbuf_pool.nactive_mbuf_blockq)
				<< c.data;
			if (i > 0) {
				// A released block comes back from the pool and is read
				// into from its start again.
				const char *expected = consumer.calls[i - 1].start
					+ (c.sharesWithPrevious ? 100 : 0);
				EXPECT_EQ(expected, consumer.calls[i].start) << c.data;
			}
		});
	}
	onLoop([&]() {
		held.clear();
	});
}

TEST_F(ServerKitFdChannelsTest, SourceReportsReadErrors) {
	// A Unix socket closed with unread data makes its peer's read fail
	// with ECONNRESET.
	ASSERT_EQ(1, write(fds[0], "x", 1));
	startSource();
	closePeer();
	waitUntil([&]() { return !consumer.calls.empty(); });
	onLoop([&]() {
		EXPECT_EQ(ECONNRESET, consumer.lastErrcode());
		EXPECT_EQ("", consumer.calls.back().data);
		EXPECT_FALSE(ev_is_active(&source->watcher));
		EXPECT_EQ(ECONNRESET, source->inspectAsJson()["error"].asInt());
	});
}

TEST_F(ServerKitFdChannelsTest, SourceFollowsAConsumerThatDefers) {
	consumer.action = TracingConsumer::DEFER;
	startSource();
	peerWrite("first");
	waitUntil([&]() { return consumer.calls.size() == 1; });
	peerWrite("second");
	runLoopTurns();
	onLoop([&]() {
		// At most one fed buffer in flight: nothing more was read.
		EXPECT_FALSE(ev_is_active(&source->watcher));
		EXPECT_EQ(1u, consumer.calls.size());
		consumer.action = TracingConsumer::TAKE_ALL;
		source->consumed(5, false);
		EXPECT_TRUE(ev_is_active(&source->watcher));
	});
	waitUntil([&]() { return consumer.calls.size() == 2; });
	onLoop([&]() { EXPECT_EQ("second", consumer.calls[1].data); });
}

TEST_F(ServerKitFdChannelsTest, SourceBurstStopsAtAShortRead) {
	onLoop([&]() {
		source.reset(new FdSourceChannel());
		source->setContext(context.get());
		consumer.attach(*source, true, false);
		source->reinitialize(fds[0]);
		source->burstReadCount = 10;
	});
	// More than one block's worth: the first read fills the block, the
	// second one is short and ends the burst.
	std::string data(4048 + 10, 'z');
	peerWrite(data);
	onLoop([&]() { source->startReading(); });
	onLoop([&]() {
		ASSERT_EQ(2u, consumer.calls.size());
		EXPECT_EQ(4048u, consumer.calls[0].data.size());
		EXPECT_EQ(10u, consumer.calls[1].data.size());
	});
}

// Let the test below see a failed allocation instead of a report.
extern "C" const char *__asan_default_options() {
	return "allocator_may_return_null=1";
}

extern "C" const char *__tsan_default_options() {
	return "allocator_may_return_null=1";
}

TEST_F(ServerKitFdChannelsTest, SourceWithoutPoolMemoryReportsAnErrorNotEndOfFile) {
	startSource();
	onLoop([&]() {
		// No block of this size can be allocated, and none is spare.
		MemoryKit::mbuf_pool_compact(&context->mbuf_pool);
		context->mbuf_pool.mbuf_block_chunk_size = (size_t) 1 << 46;
		context->mbuf_pool.mbuf_block_offset = context->mbuf_pool.mbuf_block_chunk_size - 48;
	});
	peerWrite("data");
	waitUntil([&]() { return !consumer.calls.empty(); });
	onLoop([&]() {
		EXPECT_EQ(ENOMEM, consumer.lastErrcode());
		EXPECT_FALSE(consumer.gotEnd());
		context->mbuf_pool.mbuf_block_chunk_size = 4096;
		context->mbuf_pool.mbuf_block_offset = 4048;
	});
}

TEST_F(ServerKitFdChannelsTest, SinkWritesAndEndsTheStream) {
	startSink();
	onLoop([&]() {
		sink->feed(makeBuffer("hello"));
		EXPECT_EQ(std::vector<unsigned int>{5}, consumer.consumedSizes);
		EXPECT_TRUE(sink->acceptingInput());
		sink->feed(mbuf());
		EXPECT_TRUE(sink->ended());
		EXPECT_EQ(0, sink->errcode);
	});
	EXPECT_EQ("hello", peerRead(5));
}

TEST_F(ServerKitFdChannelsTest, SinkWaitsForWritabilityAfterAShortWrite) {
	startSink();
	// Far more than the socket buffers hold; the channel keeps the rest.
	std::string data;
	for (unsigned int i = 0; data.size() < 4 * 1024 * 1024; i++) {
		data.append(std::to_string(i)).append(",");
	}
	onLoop([&]() {
		EXPECT_EQ(-1, sink->feed(mbuf(data.data(), (unsigned int) data.size())));
		EXPECT_EQ((unsigned int) Channel::STOPPED, sink->state);
		EXPECT_TRUE(ev_is_active(&sink->watcher));
		EXPECT_TRUE(consumer.consumedSizes.empty());
	});
	EXPECT_EQ(data, peerRead(data.size()));
	waitUntil([&]() { return !consumer.consumedSizes.empty(); });
	onLoop([&]() {
		EXPECT_EQ(std::vector<unsigned int>{(unsigned int) data.size()}, consumer.consumedSizes);
		EXPECT_TRUE(sink->acceptingInput());
		EXPECT_FALSE(ev_is_active(&sink->watcher));
	});
}

TEST_F(ServerKitFdChannelsTest, SinkEndsWithTheWriteError) {
	startSink();
	closePeer();
	onLoop([&]() {
		sink->feed(makeBuffer("hello"));
		// Before feed() returned.
		EXPECT_EQ(std::vector<unsigned int>{0}, consumer.consumedSizes);
		EXPECT_EQ(EPIPE, sink->errcode);
		EXPECT_TRUE(sink->ended());
	});
}

TEST_F(ServerKitFdChannelsTest, UnboundChannelsReportNotInitialized) {
	onLoop([&]() {
		FdSourceChannel unboundSource;
		FdSinkChannel unboundSink;
		for (const Json::Value &doc : { unboundSource.inspectAsJson(), unboundSink.inspectAsJson() }) {
			EXPECT_FALSE(doc["initialized"].asBool());
			EXPECT_FALSE(doc["io_watcher_active"].asBool());
		}
	});
}

// Sources that became readable while the loop was busy are read in the order
// the kernel reported them, oldest first, when they ask for it, and in
// libev's reverse order otherwise.
TEST_F(ServerKitFdChannelsTest, SourcesReadInTheOrderTheyBecameReadable) {
	struct Case { bool inReportOrder; const char *expected; };
	const Case cases[] = { { true, "abcd" }, { false, "dcba" } };
	for (const Case &c: cases) {
		const unsigned int count = 4;
		int pairs[count][2];
		std::vector<std::unique_ptr<FdSourceChannel>> sources;
		TracingConsumer reader;
		onLoop([&]() {
			for (unsigned int i = 0; i < count; i++) {
				makeSocketPair(pairs[i]);
				sources.emplace_back(new FdSourceChannel());
				sources.back()->setContext(context.get());
				sources.back()->readsInReportOrder = c.inReportOrder;
				reader.attach(*sources.back(), true, false);
				sources.back()->reinitialize(pairs[i][0]);
				sources.back()->startReadingInNextTick();
			}
		});
		// All become readable within one callback: the next poll reports
		// them together, in the order of the writes.
		onLoop([&]() {
			for (unsigned int i = 0; i < count; i++) {
				char data = 'a' + i;
				ASSERT_EQ(1, write(pairs[i][1], &data, 1));
			}
		});
		waitUntil([&]() { return reader.calls.size() == count; });
		onLoop([&]() {
			EXPECT_EQ(c.expected, reader.received) << c.inReportOrder;
			for (std::unique_ptr<FdSourceChannel> &source: sources) {
				reader.detach(*source);
				source.reset();
			}
		});
		// The loop applies the stopped watchers on its next turn.
		onLoop([&]() { });
		for (unsigned int i = 0; i < count; i++) {
			close(pairs[i][0]);
			close(pairs[i][1]);
		}
	}
}

// A source stopped while its read waits in the queue is not read.
TEST_F(ServerKitFdChannelsTest, QueuedReadOfAStoppedSourceIsDropped) {
	int pairs[2][2];
	std::vector<std::unique_ptr<FdSourceChannel>> sources;
	TracingConsumer reader;
	onLoop([&]() {
		for (unsigned int i = 0; i < 2; i++) {
			makeSocketPair(pairs[i]);
			sources.emplace_back(new FdSourceChannel());
			sources.back()->setContext(context.get());
			sources.back()->readsInReportOrder = true;
			reader.attach(*sources.back(), true, false);
			sources.back()->reinitialize(pairs[i][0]);
			sources.back()->startReadingInNextTick();
		}
		// The first source's read unbinds the second, whose read is queued
		// behind it by then.
		reader.onCall = [&](Channel *channel) {
			if (channel == sources[0].get()) {
				sources[1]->deinitialize();
			}
		};
	});
	onLoop([&]() {
		ASSERT_EQ(1, write(pairs[0][1], "a", 1));
		ASSERT_EQ(1, write(pairs[1][1], "b", 1));
	});
	waitUntil([&]() { return reader.calls.size() == 1; });
	// A later turn of the loop reads nothing more.
	onLoop([&]() { });
	onLoop([&]() {
		EXPECT_EQ("a", reader.received);
		EXPECT_EQ(nullptr, context->readableSources.first);
		EXPECT_FALSE(ev_is_active(&context->readableSources.watcher));
		for (std::unique_ptr<FdSourceChannel> &source: sources) {
			reader.detach(*source);
			source.reset();
		}
	});
	onLoop([&]() { });
	for (unsigned int i = 0; i < 2; i++) {
		close(pairs[i][0]);
		close(pairs[i][1]);
	}
}

// An edge is reported once: bytes that came before the registration, while
// the consumer deferred, or beyond one read's block must all be read
// without a further report.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesReadsWhatNoEdgeAnnouncesAgain) {
	peerWrite("early");
	consumer.action = TracingConsumer::DEFER;
	bindOther();
	startSource(true);
	waitUntil([&]() { return consumer.calls.size() == 1; });
	std::string big(3 * 4096 + 7, 'x');
	peerWrite(big);
	runLoopTurns();
	onLoop([&]() {
		EXPECT_EQ("early", consumer.calls[0].data);
		EXPECT_EQ(1u, consumer.calls.size());
		consumer.action = TracingConsumer::TAKE_ALL;
		source->consumed(5, false);
	});
	// Every call's bytes once: the deferred call's and the rest.
	auto allCalled = [&]() {
		std::string all;
		for (const auto &call : consumer.calls) {
			all += call.data;
		}
		return all;
	};
	waitUntil([&]() { return allCalled() == "early" + big; });
	onLoop([&]() { EXPECT_TRUE(source->inspectAsJson()["io_watcher_active"].asBool()); });
}

// The peer's last bytes and its close often come in one report; the end
// of file after them has no report of its own.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesSeesTheEndAfterTheLastBytes) {
	bindOther();
	startSource(true);
	peerWrite("last words");
	closePeer();
	waitUntil([&]() { return consumer.gotEnd(); });
	onLoop([&]() {
		EXPECT_EQ("last words", consumer.received);
		EXPECT_EQ(0, consumer.lastErrcode());
		EXPECT_FALSE(source->inspectAsJson()["io_watcher_active"].asBool());
	});
}

// Unbound, the descriptor leaves the poller's set: a new source on the same
// descriptor number registers it afresh.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesLeavesThePollerWhenUnbound) {
	bindOther();
	startSource(true);
	peerWrite("one");
	waitUntil([&]() { return consumer.received == "one"; });
	onLoop([&]() {
		consumer.detach(*source);
		source->deinitialize();
		source.reset();
	});
	consumer.received.clear();
	startSource(true);
	peerWrite("two");
	waitUntil([&]() { return consumer.received == "two"; });
}

// A source alone on the poller watches through libev (the set's extra wait
// at each wake-up buys nothing then) and moves into the set when a second
// one comes, here while its consumer defers; when the second has gone, it
// moves out again at its next report. Every byte is read once throughout.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesAloneWatchesThroughLibev) {
	startSource(true);
	peerWrite("one");
	waitUntil([&]() { return consumer.received == "one"; });
	onLoop([&]() { consumer.action = TracingConsumer::DEFER; });
	peerWrite("two");
	waitUntil([&]() { return consumer.calls.size() == 2; });
	peerWrite("three");
	FdSourceChannel *other = bindOther();
	onLoop([&]() {
		EXPECT_TRUE(source->watchesEdges());
		EXPECT_TRUE(other->watchesEdges());
		consumer.action = TracingConsumer::TAKE_ALL;
		consumer.acknowledge(*source, 3);
	});
	waitUntil([&]() { return consumer.received == "onetwothree"; });

	onLoop([&]() { clearOthers(); });
	peerWrite("four");
	waitUntil([&]() { return consumer.received == "onetwothreefour"; });
	onLoop([&]() { EXPECT_FALSE(source->watchesEdges()); });
	peerWrite("five");
	waitUntil([&]() { return consumer.received == "onetwothreefourfive"; });

	bindOther();
	onLoop([&]() { EXPECT_TRUE(source->watchesEdges()); });
	peerWrite("six");
	waitUntil([&]() { return consumer.received == "onetwothreefourfivesix"; });
}

// A source that reads on edges always (an application connection, which
// another thread's loop may watch next) is in the set even alone, and
// counts for nothing: a source beside it is alone, and its report never
// takes it out of the set as the last one left.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesAlwaysStaysInTheSetCountedForNothing) {
	FdSourceChannel *always = bindOther(true);
	int alwaysPeer = otherFds.back();
	startSource(true);
	onLoop([&]() { EXPECT_TRUE(always->watchesEdges()); });
	peerWrite("one");
	waitUntil([&]() { return consumer.received == "one"; });

	// The source in the set as the one counted, then a report of the
	// other alone.
	bindOther();
	onLoop([&]() {
		EXPECT_TRUE(source->watchesEdges());
		others.pop_back();
		countedOthers--;
	});
	ASSERT_EQ(1, write(alwaysPeer, "x", 1));
	runLoopTurns();
	onLoop([&]() {
		EXPECT_TRUE(always->watchesEdges());
		EXPECT_TRUE(source->watchesEdges());
	});
	peerWrite("two");
	waitUntil([&]() { return consumer.received == "onetwo"; });
	onLoop([&]() { EXPECT_FALSE(source->watchesEdges()); });
}

// Whether `set` holds a registration of `fd` (an ADD is refused), leaving
// it as it was.
static bool
setHolds(int set, int fd) {
	struct epoll_event event;
	memset(&event, 0, sizeof(event));
	event.events = EPOLLIN;
	if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0) {
		epoll_ctl(set, EPOLL_CTL_DEL, fd, NULL);
		return false;
	}
	return errno == EEXIST;
}

// A source that parks its registration while still bound (its connection
// given back for reuse from within its own data callback) leaves the
// descriptor in the set for its next source, which takes it over without
// a new registration and reads what came meanwhile; the first source's
// unbinding later leaves it alone.
TEST_F(ServerKitFdChannelsTest, AParkedRegistrationGoesToTheDescriptorsNextSource) {
	std::unique_ptr<FdSourceChannel> first(new FdSourceChannel());
	ServerKit::EdgeParking parked = -1;
	onLoop([&]() {
		bindAlways(*first);
		EXPECT_TRUE(first->watchesEdges());
		parked = first->parkEdgeRegistration();
		EXPECT_FALSE(first->watchesEdges());
	});
	ASSERT_NE(-1, parked);
	EXPECT_TRUE(setHolds(ServerKit::edgeParkingSet(parked), fds[0]));
	// Reported to no one.
	peerWrite("parked");
	runLoopTurns();
	onLoop([&]() {
		startAlwaysSource(parked);
		EXPECT_TRUE(source->watchesEdges());
		source->startReading();
	});
	waitUntil([&]() { return consumer.received == "parked"; });
	onLoop([&]() {
		first->deinitialize();
		first.reset();
	});
	EXPECT_TRUE(setHolds(ServerKit::edgeParkingSet(parked), fds[0]));
	peerWrite(" more");
	waitUntil([&]() { return consumer.received == "parked more"; });
}

// The peer's close, reported while the registration was parked, is not
// reported again: the next source must still see the end after the bytes
// (or wait for ever).
TEST_F(ServerKitFdChannelsTest, AnEndReportedWhileParkedReachesTheNextSource) {
	std::unique_ptr<FdSourceChannel> first(new FdSourceChannel());
	ServerKit::EdgeParking parked = -1;
	onLoop([&]() {
		bindAlways(*first);
		parked = first->parkEdgeRegistration();
		first->deinitialize();
	});
	peerWrite("bye");
	closePeer();
	// Until the loop has taken the report from the kernel.
	waitUntil([&]() {
		struct pollfd set = { ServerKit::edgeParkingSet(parked), POLLIN, 0 };
		return poll(&set, 1, 0) == 0;
	});
	onLoop([&]() {
		startAlwaysSource(parked);
		EXPECT_TRUE(source->watchesEdges());
		// As a request does once its head went out: one read, queued.
		source->startReadingInNextTick();
	});
	waitUntil([&]() { return consumer.gotEnd(); });
	onLoop([&]() {
		EXPECT_EQ("bye", consumer.received);
		EXPECT_EQ(0, consumer.lastErrcode());
	});
}

// A registration parked in another loop's set is taken out of it, so that
// the other loop is not woken for this one's bytes.
TEST_F(ServerKitFdChannelsTest, ARegistrationParkedElsewhereLeavesThatSet) {
	int elsewhere = epoll_create1(EPOLL_CLOEXEC);
	ASSERT_NE(-1, elsewhere);
	struct epoll_event event;
	memset(&event, 0, sizeof(event));
	event.events = EPOLLIN | EPOLLET;
	ASSERT_EQ(0, epoll_ctl(elsewhere, EPOLL_CTL_ADD, fds[0], &event));
	onLoop([&]() {
		// Another poller's parking: a serial number no poller here has.
		startAlwaysSource(ServerKit::makeEdgeParking(0x7fffffff, elsewhere));
		EXPECT_TRUE(source->watchesEdges());
		source->startReading();
	});
	EXPECT_FALSE(setHolds(elsewhere, fds[0]));
	peerWrite("here");
	waitUntil([&]() { return consumer.received == "here"; });
	close(elsewhere);
}

// A source that awaits its first edge queues no read when bound, yet loses
// no byte that was there before: on a new registration, on one taken over
// from this loop's parking (the bytes reported while parked, or still in
// the kernel's ready list) and on one taken out of another loop's set.
TEST_F(ServerKitFdChannelsTest, ASourceAwaitingItsFirstEdgeStillReadsWhatCameBefore) {
	enum Registration { NEW, PARKED_REPORTED, PARKED_UNREAPED, ELSEWHERE };
	for (Registration registration: { NEW, PARKED_REPORTED, PARKED_UNREAPED, ELSEWHERE }) {
		SCOPED_TRACE(registration);
		consumer.received.clear();
		std::unique_ptr<FdSourceChannel> first(new FdSourceChannel());
		ServerKit::EdgeParking parked = -1;
		int elsewhere = -1;
		if (registration == ELSEWHERE) {
			elsewhere = epoll_create1(EPOLL_CLOEXEC);
			ASSERT_NE(-1, elsewhere);
			struct epoll_event event;
			memset(&event, 0, sizeof(event));
			event.events = EPOLLIN | EPOLLET;
			ASSERT_EQ(0, epoll_ctl(elsewhere, EPOLL_CTL_ADD, fds[0], &event));
			parked = ServerKit::makeEdgeParking(0x7fffffff, elsewhere);
		} else if (registration != NEW) {
			onLoop([&]() {
				bindAlways(*first);
				parked = first->parkEdgeRegistration();
				first->deinitialize();
			});
		}
		if (registration != PARKED_UNREAPED) {
			peerWrite("before");
			runLoopTurns();
		}
		onLoop([&]() {
			if (registration == PARKED_UNREAPED) {
				// Into the set's ready list, not yet taken by the loop.
				peerWrite("before");
			}
			source.reset(new FdSourceChannel());
			consumer.attach(*source, true, false);
			source->awaitsFirstEdge = true;
			bindAlways(*source, parked);
			EXPECT_TRUE(source->watchesEdges());
			source->startReadingInNextTick();
			EXPECT_EQ(registration == PARKED_REPORTED, source->prevQueuedLink != nullptr);
		});
		waitUntil([&]() { return consumer.received == "before"; });
		peerWrite(" after");
		waitUntil([&]() { return consumer.received == "before after"; });
		onLoop([&]() {
			consumer.detach(*source);
			source->deinitialize();
			source.reset();
		});
		if (elsewhere != -1) {
			close(elsewhere);
		}
	}
}

// Without bytes before it, nothing is read until some come; a source that
// does not await its first edge reads once at once.
TEST_F(ServerKitFdChannelsTest, ASourceAwaitingItsFirstEdgeQueuesNoReadForNothing) {
	for (bool awaits: { true, false }) {
		SCOPED_TRACE(awaits);
		consumer.received.clear();
		onLoop([&]() {
			source.reset(new FdSourceChannel());
			consumer.attach(*source, true, false);
			source->awaitsFirstEdge = awaits;
			bindAlways(*source);
			source->startReadingInNextTick();
			EXPECT_EQ(!awaits, source->prevQueuedLink != nullptr);
			EXPECT_FALSE(source->awaitsFirstEdge);
		});
		peerWrite("x");
		waitUntil([&]() { return consumer.received == "x"; });
		onLoop([&]() {
			consumer.detach(*source);
			source->deinitialize();
			source.reset();
		});
	}
}

// A source unbound only after its descriptor was closed, the number given
// to another source's descriptor meanwhile (as a connection closed by its
// session before its request lets go of it): the late unbinding leaves the
// number's new registration alone.
TEST_F(ServerKitFdChannelsTest, SourceOnEdgesUnboundLateLeavesTheNumbersNewOwnerAlone) {
	FdSourceChannel *stale = bindOther(true);
	int number = otherFds[otherFds.size() - 2];
	otherFds[otherFds.size() - 2] = -1;
	ASSERT_EQ(0, close(number));
	ASSERT_EQ(number, dup2(fds[0], number));
	close(fds[0]);
	fds[0] = number;
	bindOther();
	startSource(true);
	onLoop([&]() {
		EXPECT_TRUE(source->watchesEdges());
		stale->deinitialize();
	});
	peerWrite("after");
	waitUntil([&]() { return consumer.received == "after"; });
}
