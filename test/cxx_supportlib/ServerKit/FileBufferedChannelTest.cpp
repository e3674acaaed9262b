#include "ChannelFixture.h"
#include <TestSupport.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>
#include <ServerKit/FileBufferedChannel.h>
#include <ServerKit/FileBufferedFdSinkChannel.h>

using namespace ServerKitTest;
using ServerKit::Channel;
using ServerKit::FileBufferedChannel;
using ServerKit::FileBufferedFdSinkChannel;

namespace {

static const unsigned int THRESHOLD = 131072;
static const unsigned int BLOCK_DATA_SIZE = 4048;

static std::vector<std::string>
listDir(const std::string &path) {
	std::vector<std::string> result;
	DIR *dir = opendir(path.c_str());
	if (dir == nullptr) {
		return result;
	}
	while (struct dirent *ent = readdir(dir)) {
		std::string name = ent->d_name;
		if (name != "." && name != "..") {
			result.push_back(name);
		}
	}
	closedir(dir);
	return result;
}

static unsigned int
countOpenFds() {
	return listDir("/proc/self/fd").size();
}

// Distinct bytes at every offset, so that reordering shows.
static std::string
patternData(size_t size, unsigned int seed = 0) {
	std::string result;
	result.reserve(size);
	for (size_t i = 0; i < size; i++) {
		result.push_back((char) ((i * 7 + i / 251 + seed) & 0xff));
	}
	return result;
}

class ServerKitFileBufferedChannelTest: public ChannelTest {
protected:
	TestSupport::TempDir tmp;
	std::string bufferDir = tmp.file("buffers");
	std::unique_ptr<FileBufferedChannel> channel;
	TracingConsumer consumer;
	TestHooks owner;

	Json::Value contextConfig() override {
		Json::Value config;
		config["file_buffered_channel_buffer_dir"] = bufferDir;
		return config;
	}

	void SetUp() override {
		mkdir(bufferDir.c_str(), 0700);
		ChannelTest::SetUp();
		onLoop([&]() {
			channel.reset(new FileBufferedChannel());
			channel->setContext(context.get());
			channel->hooks = &owner.hooks;
			consumer.attach(*channel, true, false);
			channel->buffersFlushedCallback = onBuffersFlushed;
			channel->dataFlushedCallback = onDataFlushed;
			channel->reinitialize();
		});
	}

	void TearDown() override {
		onLoop([&]() {
			buffersFlushedHook = nullptr;
			consumer.detach(*channel);
			channel.reset();
		});
		ChannelTest::TearDown();
	}

	// What the owner does when the memory queue drains, after the event is
	// recorded; loop thread only.
	static std::function<void(FileBufferedChannel *)> buffersFlushedHook;

	static void onBuffersFlushed(FileBufferedChannel *ch) {
		TracingConsumer::of(ch)->events.push_back("buffersFlushed");
		if (buffersFlushedHook) {
			buffersFlushedHook(ch);
		}
	}

	static void onDataFlushed(FileBufferedChannel *ch) {
		TracingConsumer::of(ch)->events.push_back("dataFlushed");
	}

	// Feeds `data` in block-sized buffers, on the loop thread.
	void feedInBlocks(FileBufferedChannel &ch, const std::string &data) {
		for (size_t pos = 0; pos < data.size(); pos += BLOCK_DATA_SIZE) {
			ch.feed(makeBuffer(data.substr(pos, BLOCK_DATA_SIZE)));
		}
	}

	std::string mode() {
		std::string result;
		onLoop([&]() { result = channel->inspectAsJson()["mode"].asString(); });
		return result;
	}

	// Lets a deferring consumer take everything from now on.
	void resumeConsumer() {
		onLoop([&]() {
			consumer.action = TracingConsumer::TAKE_ALL;
			consumer.acknowledge(*channel, channel->buffer.size());
		});
	}
};

std::function<void(FileBufferedChannel *)> ServerKitFileBufferedChannelTest::buffersFlushedHook;

} // namespace

TEST_F(ServerKitFileBufferedChannelTest, NewChannelState) {
	onLoop([&]() {
		Json::Value doc = channel->inspectAsJson();
		EXPECT_EQ("IN_MEMORY_MODE", doc["mode"].asString());
		EXPECT_EQ("RS_INACTIVE", doc["reader_state"].asString());
		EXPECT_EQ(0u, doc["nbuffers"].asUInt());
		EXPECT_EQ(0u, doc["bytes_buffered"]["bytes"].asUInt());
		EXPECT_FALSE(doc.isMember("writer_state"));
	});
}

TEST_F(ServerKitFileBufferedChannelTest, SynchronousConsumerGetsEachFeedAtOnce) {
	onLoop([&]() {
		channel->feed(makeBuffer("ab"));
		channel->feed(makeBuffer("cd"));
		// Plain memory is copied, so the caller's bytes may go at once.
		std::string plain = "ef";
		channel->feed(mbuf(plain.data(), 2));
		plain = "XX";
		channel->feed(mbuf());
		channel->feed(makeBuffer("dropped"));
		EXPECT_EQ((std::vector<std::string>{
			"buffersFlushed", "data:ab", "dataFlushed",
			"buffersFlushed", "data:cd", "dataFlushed",
			"buffersFlushed", "data:ef", "dataFlushed",
			"end", "dataFlushed" }), consumer.events);
		EXPECT_TRUE(channel->ended());
		EXPECT_TRUE(channel->endAcked());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, DeferringConsumerGetsTheQueueInOrder) {
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		channel->feed(makeBuffer("1"));
		channel->feed(makeBuffer("22"));
		channel->feed(makeBuffer("333"));
		EXPECT_EQ("RS_WAITING_FOR_CHANNEL_IDLE", channel->inspectAsJson()["reader_state"].asString());
		EXPECT_EQ(5u, channel->getBytesBuffered());
		consumer.action = TracingConsumer::TAKE_ALL;
		channel->consumed(1, false);
		EXPECT_EQ((std::vector<std::string>{
			"buffersFlushed", "data:1", "data:22", "buffersFlushed", "data:333",
			"dataFlushed" }),
			consumer.events);
	});
}

TEST_F(ServerKitFileBufferedChannelTest, ConsumerThatEndsTerminatesTheReader) {
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		channel->feed(makeBuffer("1"));
		channel->feed(makeBuffer("2"));
		channel->consumed(1, true);
		channel->feed(makeBuffer("3"));
		EXPECT_EQ((std::vector<std::string>{ "buffersFlushed", "data:1", "dataFlushed" }),
			consumer.events);
		EXPECT_TRUE(channel->ended());
		EXPECT_EQ("RS_TERMINATED", channel->inspectAsJson()["reader_state"].asString());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, ErrorWaitsForABusyConsumer) {
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		channel->feed(makeBuffer("1"));
		channel->feedError(EIO);
		channel->feedError(EPIPE);
		EXPECT_EQ("ERROR_WAITING", channel->inspectAsJson()["mode"].asString());
		channel->consumed(1, false);
		EXPECT_EQ((std::vector<std::string>{ "buffersFlushed", "data:1", "error:5" }),
			consumer.events);
		EXPECT_EQ(EIO, channel->getErrcode());
		EXPECT_TRUE(channel->ended());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, ThresholdCountsMemoryBytes) {
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		channel->feed(makeBuffer("x"));  // held by the consumer, not queued
		for (unsigned int i = 0; i < THRESHOLD / BLOCK_DATA_SIZE; i++) {
			channel->feed(makeBuffer(std::string(BLOCK_DATA_SIZE, 'a')));
		}
		channel->feed(makeBuffer(std::string(THRESHOLD % BLOCK_DATA_SIZE - 1, 'c')));
		EXPECT_EQ(THRESHOLD - 1, channel->getBytesBuffered());
		EXPECT_FALSE(channel->passedThreshold());
		EXPECT_EQ(FileBufferedChannel::IN_MEMORY_MODE, channel->getMode());
		channel->feed(makeBuffer("d"));
		EXPECT_TRUE(channel->passedThreshold());
		EXPECT_EQ(FileBufferedChannel::IN_FILE_MODE, channel->getMode());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, SpillsToAnUnnamedFileAndReadsItBack) {
	consumer.action = TracingConsumer::DEFER;
	std::string data = patternData(THRESHOLD + 3 * BLOCK_DATA_SIZE);
	onLoop([&]() { feedInBlocks(*channel, data); });
	EXPECT_EQ("IN_FILE_MODE", mode());

	// The mover empties the memory queue into the file.
	waitUntil([&]() { return channel->getBytesBuffered() == 0; });
	onLoop([&]() {
		EXPECT_EQ(data.size() - BLOCK_DATA_SIZE, channel->getBytesBufferedOnDisk());
		EXPECT_EQ("buffersFlushed", consumer.events.back());
		EXPECT_EQ("WS_INACTIVE", channel->inspectAsJson()["writer_state"].asString());
	});
	EXPECT_EQ(std::vector<std::string>(), listDir(bufferDir));

	resumeConsumer();
	waitUntil([&]() { return consumer.events.back() == "dataFlushed"; });
	onLoop([&]() {
		EXPECT_EQ(data, consumer.received);
		EXPECT_EQ(FileBufferedChannel::IN_MEMORY_MODE, channel->getMode());
		// Read back in chunks of at most one block.
		for (const TracingConsumer::Call &call : consumer.calls) {
			EXPECT_LE(call.data.size(), BLOCK_DATA_SIZE);
		}
	});
}

TEST_F(ServerKitFileBufferedChannelTest, NamedBufferFileIsUnlinkedOnceOpen) {
	FileBufferedChannel::unnamedBufferFiles = false;
	consumer.action = TracingConsumer::DEFER;
	std::string data = patternData(THRESHOLD + 2 * BLOCK_DATA_SIZE, 4);
	onLoop([&]() { feedInBlocks(*channel, data); });
	waitUntil([&]() { return channel->getBytesBuffered() == 0; });
	// The unlink runs in the background; wait for it without a clock.
	waitUntil([&]() { return listDir(bufferDir).empty(); });
	resumeConsumer();
	waitUntil([&]() { return consumer.received.size() == data.size(); });
	FileBufferedChannel::unnamedBufferFiles = true;
	onLoop([&]() { EXPECT_EQ(data, consumer.received); });
}

TEST_F(ServerKitFileBufferedChannelTest, PlainMemoryIsCopiedBeforeItIsQueued) {
	consumer.action = TracingConsumer::DEFER;
	std::unique_ptr<std::string> plain(new std::string(patternData(3 * BLOCK_DATA_SIZE + 5)));
	std::string expected = *plain;
	onLoop([&]() {
		channel->feed(makeBuffer("x"));
		channel->feed(mbuf(plain->data(), (unsigned int) plain->size()));
		EXPECT_EQ(4u, channel->inspectAsJson()["nbuffers"].asUInt());
	});
	// Its owner frees it long before the consumer gets to it.
	plain.reset();
	resumeConsumer();
	onLoop([&]() { EXPECT_EQ("x" + expected, consumer.received); });
}

// The descriptor of the buffer file that this process holds open, found through
// /proc because the file has no name of its own.
static int
findBufferFileFd(const std::string &bufferDir) {
	for (const std::string &name : listDir("/proc/self/fd")) {
		char target[PATH_MAX];
		ssize_t len = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof(target) - 1);
		if (len > 0 && std::string(target, len).find(bufferDir) == 0) {
			return atoi(name.c_str());
		}
	}
	return -1;
}

TEST_F(ServerKitFileBufferedChannelTest, ShortBufferFileIsAnErrorNotEndOfStream) {
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() { feedInBlocks(*channel, patternData(THRESHOLD + BLOCK_DATA_SIZE)); });
	waitUntil([&]() { return channel->getBytesBuffered() == 0; });
	int fd = findBufferFileFd(bufferDir);
	ASSERT_NE(-1, fd);
	// Something outside the channel cuts the file short.
	ASSERT_EQ(0, ftruncate(fd, 0));
	resumeConsumer();
	waitUntil([&]() { return consumer.lastErrcode() != 0 || consumer.gotEnd(); });
	onLoop([&]() {
		EXPECT_EQ(EIO, consumer.lastErrcode());
		EXPECT_FALSE(consumer.gotEnd());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, ReaderCatchesUpWithTheMover) {
	consumer.action = TracingConsumer::DEFER;
	std::string data = patternData(THRESHOLD + BLOCK_DATA_SIZE, 1);
	std::string more = patternData(10 * BLOCK_DATA_SIZE, 2);
	onLoop([&]() {
		feedInBlocks(*channel, data);
		// Resumed before the file exists: the reader hands on buffers
		// from memory while the mover is still writing them.
		consumer.action = TracingConsumer::TAKE_ALL;
		consumer.acknowledge(*channel, channel->buffer.size());
		feedInBlocks(*channel, more);
	});
	waitUntil([&]() { return consumer.received.size() == data.size() + more.size()
		&& channel->getMode() == FileBufferedChannel::IN_MEMORY_MODE; });
	onLoop([&]() { EXPECT_EQ(data + more, consumer.received); });
}

// An owner that resumes its producer once the queue drains may feed again
// from inside that callback, before the reader has handed on what it took.
TEST_F(ServerKitFileBufferedChannelTest, FeedFromTheBuffersFlushedCallbackKeepsTheOrder) {
	onLoop([&]() {
		unsigned int fed = 0;
		buffersFlushedHook = [&](FileBufferedChannel *ch) {
			if (fed < 2) {
				fed++;
				ch->feed(makeBuffer(fed == 1 ? "B" : "C"));
			}
		};
		channel->feed(makeBuffer("A"));
		buffersFlushedHook = nullptr;
		EXPECT_EQ("ABC", consumer.received);
	});
}

// The reader handed on every queued buffer from memory ahead of the mover;
// when the last move completes, the owner lets the consumer go on from the
// buffers-flushed callback, and the reader gives the file up right there.
TEST_F(ServerKitFileBufferedChannelTest, ReaderGivesTheFileUpInsideTheLastMove) {
	consumer.action = TracingConsumer::DEFER;
	std::string data = patternData(THRESHOLD + BLOCK_DATA_SIZE, 5);
	size_t nblocks = (data.size() + BLOCK_DATA_SIZE - 1) / BLOCK_DATA_SIZE;
	onLoop([&]() {
		channel->feed(makeBuffer("x"));
		feedInBlocks(*channel, data);
		ASSERT_EQ("WS_CREATING_FILE", channel->inspectAsJson()["writer_state"].asString());
		// Takes the queued buffers at once, but defers the last one.
		consumer.action = TracingConsumer::TAKE_ALL;
		consumer.onCall = [&](Channel *) {
			if (consumer.calls.size() == nblocks) {
				consumer.action = TracingConsumer::DEFER;
			}
		};
		consumer.acknowledge(*channel, 1);
		ASSERT_EQ(nblocks + 1, consumer.calls.size());
		EXPECT_EQ(-(long long) data.size(),
			channel->inspectAsJson()["written"]["bytes"].asInt64());
		consumer.onCall = nullptr;
		buffersFlushedHook = [&](FileBufferedChannel *ch) {
			if (ch->getBytesBuffered() == 0 && ch->Channel::state == Channel::WAITING_FOR_CALLBACK) {
				consumer.action = TracingConsumer::TAKE_ALL;
				consumer.acknowledge(*ch, ch->buffer.size());
			}
		};
	});
	waitUntil([&]() { return channel->getMode() == FileBufferedChannel::IN_MEMORY_MODE; });
	onLoop([&]() {
		EXPECT_EQ("x" + data, consumer.received);
		EXPECT_EQ("dataFlushed", consumer.events.back());
		channel->feed(makeBuffer("more"));
		EXPECT_EQ("x" + data + "more", consumer.received);
	});
}

// Giving the file up drops the queued buffers that were already handed on;
// the owner may feed again from the buffers-flushed callback that this runs.
TEST_F(ServerKitFileBufferedChannelTest, FeedWhileGivingTheFileUpIsNotReportedFlushed) {
	consumer.action = TracingConsumer::DEFER;
	std::string data = patternData(THRESHOLD + BLOCK_DATA_SIZE, 6);
	onLoop([&]() {
		channel->feed(makeBuffer("x"));
		feedInBlocks(*channel, data);
		buffersFlushedHook = [&](FileBufferedChannel *ch) {
			buffersFlushedHook = nullptr;
			consumer.action = TracingConsumer::DEFER;
			ch->feed(makeBuffer("late"));
		};
		// Takes everything from memory before the file exists.
		consumer.action = TracingConsumer::TAKE_ALL;
		consumer.acknowledge(*channel, 1);
		EXPECT_EQ(FileBufferedChannel::IN_MEMORY_MODE, channel->getMode());
		ASSERT_EQ("data:late", consumer.events.back());
		consumer.action = TracingConsumer::TAKE_ALL;
		consumer.acknowledge(*channel, 4);
		EXPECT_EQ("x" + data + "late", consumer.received);
		EXPECT_EQ("dataFlushed", consumer.events.back());
	});
}

TEST_F(ServerKitFileBufferedChannelTest, MissingBufferDirReachesTheConsumer) {
	consumer.action = TracingConsumer::DEFER;
	rmdir(bufferDir.c_str());
	onLoop([&]() { feedInBlocks(*channel, patternData(THRESHOLD + BLOCK_DATA_SIZE)); });
	waitUntil([&]() { return channel->getMode() == FileBufferedChannel::ERROR_WAITING; });
	resumeConsumer();
	waitUntil([&]() { return consumer.lastErrcode() != 0; });
	onLoop([&]() {
		EXPECT_EQ(ENOENT, consumer.lastErrcode());
		EXPECT_EQ(2, channel->Channel::errcode);
		size_t calls = consumer.calls.size();
		channel->feed(makeBuffer("late"));
		EXPECT_EQ(calls, consumer.calls.size());
	});
}

// A buffer directory on a file system that fills up: with the owner's
// consent the data stays in memory and still arrives whole, in order;
// otherwise the consumer gets the error.
TEST_F(ServerKitFileBufferedChannelTest, FullBufferDiskKeepsTheDataWithConsent) {
	if (mount("tmpfs", bufferDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
		GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
	}
	std::string data = patternData(THRESHOLD + 128 * BLOCK_DATA_SIZE);
	for (bool consent: { true, false }) {
		SCOPED_TRACE(consent);
		onLoop([&]() {
			channel->deinitialize();
			channel->reinitialize();
			channel->keepDataWhenFileCannotGrow = consent;
			consumer.calls.clear();
			consumer.received.clear();
			consumer.events.clear();
			consumer.action = TracingConsumer::DEFER;
			feedInBlocks(*channel, data);
		});
		if (consent) {
			// The file took what fitted; the rest stays in memory.
			waitUntil([&]() {
				return channel->inspectAsJson()["writer_state"].asString() == "WS_TERMINATED";
			});
			onLoop([&]() {
				EXPECT_EQ(FileBufferedChannel::IN_FILE_MODE, channel->getMode());
				EXPECT_LT(channel->getBytesBufferedOnDisk(), 65537u);
				EXPECT_GT(channel->getBytesBuffered(), THRESHOLD);
			});
			resumeConsumer();
			waitUntil([&]() { return consumer.events.back() == "dataFlushed"; });
			onLoop([&]() {
				EXPECT_EQ(data, consumer.received);
				EXPECT_EQ(0, consumer.lastErrcode());
				EXPECT_EQ(FileBufferedChannel::IN_MEMORY_MODE, channel->getMode());
				EXPECT_EQ(0u, channel->getBytesBuffered());
			});
		} else {
			waitUntil([&]() {
				return channel->getMode() == FileBufferedChannel::ERROR_WAITING;
			});
			resumeConsumer();
			waitUntil([&]() { return consumer.lastErrcode() != 0; });
			onLoop([&]() { EXPECT_EQ(ENOSPC, consumer.lastErrcode()); });
		}
	}
	onLoop([&]() { channel->deinitialize(); });
	// The buffer files are closed in the background.
	TestSupport::waitUntil([&]() { return umount(bufferDir.c_str()) == 0; }, 10000);
}

TEST_F(ServerKitFileBufferedChannelTest, FailureCallbackTellsAnOwnerThatHoldsTheChannelStopped) {
	// An owner that only stores (the consumer stopped) learns of the
	// failure at once, before any consumer is told.
	static int failures;
	failures = 0;
	rmdir(bufferDir.c_str());
	onLoop([&]() {
		channel->failureCallback = [](FileBufferedChannel *ch) {
			failures++;
			EXPECT_EQ(FileBufferedChannel::ERROR_WAITING, ch->getMode());
		};
		channel->stop();
		feedInBlocks(*channel, patternData(THRESHOLD + BLOCK_DATA_SIZE));
	});
	waitUntil([&]() { return channel->getMode() == FileBufferedChannel::ERROR_WAITING; });
	onLoop([&]() {
		EXPECT_EQ(1, failures);
		EXPECT_EQ(ENOENT, channel->getErrcode());
		EXPECT_EQ(0, consumer.lastErrcode());
		channel->failureCallback = nullptr;
	});
}

TEST_F(ServerKitFileBufferedChannelTest, DeinitializeDuringAPendingOpenLeavesNoFile) {
	unsigned int fdsBefore = countOpenFds();
	consumer.action = TracingConsumer::DEFER;
	onLoop([&]() {
		feedInBlocks(*channel, patternData(THRESHOLD + BLOCK_DATA_SIZE));
		EXPECT_EQ("WS_CREATING_FILE", channel->inspectAsJson()["writer_state"].asString());
		channel->deinitialize();
		EXPECT_EQ(FileBufferedChannel::IN_MEMORY_MODE, channel->getMode());
		EXPECT_EQ(0u, channel->getBytesBuffered());
	});
	// Whether the open was cancelled or completed, nothing stays open.
	waitUntil([&]() { return countOpenFds() == fdsBefore; });
	EXPECT_EQ(std::vector<std::string>(), listDir(bufferDir));
}


namespace {

class ServerKitFileBufferedFdSinkChannelTest: public ServerKitFileBufferedChannelTest {
protected:
	int fds[2];  // fds[0] is the channel's end, fds[1] the peer's
	std::unique_ptr<FileBufferedFdSinkChannel> sink;
	std::vector<int> errors;

	void SetUp() override {
		ServerKitFileBufferedChannelTest::SetUp();
		makeSocketPair(fds);
		onLoop([&]() {
			sink.reset(new FileBufferedFdSinkChannel());
			sink->setContext(context.get());
			sink->hooks = &owner.hooks;
			sink->errorCallback = onError;
			sink->buffersFlushedCallback = onBuffersFlushed;
			sink->dataFlushedCallback = onDataFlushed;
			// The sink's data and consumed callbacks are its own.
			consumer.attach(*sink, false, false);
			sinkErrors = &errors;
			sink->reinitialize(fds[0]);
		});
	}

	void TearDown() override {
		onLoop([&]() {
			consumer.detach(*sink);
			sink.reset();
		});
		// After the loop has stopped: it applies the stopped watcher's
		// change on its next iteration.
		ServerKitFileBufferedChannelTest::TearDown();
		close(fds[0]);
		if (fds[1] != -1) {
			close(fds[1]);
		}
	}

	static std::vector<int> *sinkErrors;

	static void onError(FileBufferedFdSinkChannel *, int errcode) {
		sinkErrors->push_back(errcode);
	}
};

std::vector<int> *ServerKitFileBufferedFdSinkChannelTest::sinkErrors;

} // namespace

TEST_F(ServerKitFileBufferedFdSinkChannelTest, TenMegabytesReachASlowPeerIntact) {
	std::string data = patternData(10 * 1024 * 1024, 3);
	onLoop([&]() {
		feedInBlocks(*sink, data);
		sink->feed(mbuf());
		// The peer has not read anything yet.
		EXPECT_EQ(FileBufferedChannel::IN_FILE_MODE, sink->getMode());
	});

	std::string received;
	char buf[16384];
	while (received.size() < data.size()) {
		ssize_t ret = read(fds[1], buf, sizeof(buf));
		ASSERT_GT(ret, 0);
		received.append(buf, ret);
	}
	EXPECT_EQ(data.size(), received.size());
	EXPECT_TRUE(data == received);
	// The mover may still be writing buffers that the reader handed on
	// from memory; they leave memory as it finishes them.
	waitUntil([&]() { return sink->endAcked() && sink->getTotalBytesBuffered() == 0; });
	onLoop([&]() {
		EXPECT_EQ("dataFlushed", consumer.events.back());
		EXPECT_TRUE(errors.empty());
	});
	EXPECT_EQ(std::vector<std::string>(), listDir(bufferDir));
}

TEST_F(ServerKitFileBufferedFdSinkChannelTest, ClosedPeerIsReportedOnce) {
	close(fds[1]);
	fds[1] = -1;
	onLoop([&]() {
		sink->feed(makeBuffer("hello"));
		sink->feed(makeBuffer("world"));
		EXPECT_EQ(std::vector<int>{EPIPE}, errors);
		EXPECT_TRUE(sink->ended());
		EXPECT_EQ(EPIPE, sink->getErrcode());
	});
}

TEST_F(ServerKitFileBufferedFdSinkChannelTest, ErrorFedByTheOwnerReachesTheErrorCallback) {
	onLoop([&]() {
		sink->feedError(ECONNRESET, __FILE__, __LINE__);
		EXPECT_EQ(std::vector<int>{ECONNRESET}, errors);
	});
}

TEST_F(ServerKitFileBufferedFdSinkChannelTest, EndOfStreamLeavesTheSocketOpen) {
	onLoop([&]() {
		sink->feed(makeBuffer("bye"));
		sink->feed(mbuf());
		EXPECT_EQ("dataFlushed", consumer.events.back());
		EXPECT_TRUE(errors.empty());
	});
	char buf[3];
	ASSERT_EQ(3, read(fds[1], buf, 3));
	// Still connected: the peer's write reaches the channel's end.
	ASSERT_EQ(1, write(fds[1], "x", 1));
}

// The dying process re-runs the fixture: its directories go inside ours.
class ServerKitFileBufferedFdSinkChannelDeathTest: public ServerKitFileBufferedFdSinkChannelTest {
protected:
	std::unique_ptr<TestSupport::TmpdirInside> childTmpdir;

	void SetUp() override {
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		childTmpdir.reset(new TestSupport::TmpdirInside(tmp));
		ServerKitFileBufferedFdSinkChannelTest::SetUp();
	}

	void TearDown() override {
		ServerKitFileBufferedFdSinkChannelTest::TearDown();
		childTmpdir.reset();
	}
};

TEST_F(ServerKitFileBufferedFdSinkChannelDeathTest, BindingABoundChannelIsABug) {
	EXPECT_DEATH(onLoop([&]() { sink->setFd(fds[0]); }),
		"\\[BUG\\] Expected watcher.fd to be -1, got ");
}
