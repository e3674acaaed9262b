// Test fixture shared by the channel tests: a real libev + libuv loop on a
// BackgroundEventLoop with a server kit context, and a tracing consumer that
// records what a channel delivers and answers as the test tells it to.
//
// Channels live on the loop thread: tests create, drive and inspect them
// inside onLoop(), and wait for asynchronous progress with waitUntil(),
// which re-checks its condition on the loop thread.
#ifndef _CORVANE_TEST_SERVER_KIT_CHANNEL_FIXTURE_H_
#define _CORVANE_TEST_SERVER_KIT_CHANNEL_FIXTURE_H_

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <BackgroundEventLoop.h>
#include <ServerKit/Channel.h>
#include <ServerKit/Context.h>

namespace ServerKitTest {

using ServerKit::Channel;
using MemoryKit::mbuf;

// The owner of the channels under test: counts references and can pretend
// to be disconnected.
class TestHooks: public ServerKit::HooksImpl {
public:
	ServerKit::Hooks hooks;
	bool connected = true;
	int refs = 0;
	int maxRefs = 0;

	TestHooks() {
		hooks.impl = this;
		hooks.userData = this;
	}

	bool hook_isConnected(ServerKit::Hooks *, void *) override {
		return connected;
	}

	void hook_ref(ServerKit::Hooks *, void *, const char *, unsigned int) override {
		refs++;
		maxRefs = std::max(maxRefs, refs);
	}

	void hook_unref(ServerKit::Hooks *, void *, const char *, unsigned int) override {
		refs--;
	}
};

// A consumer that records every data callback and answers according to
// `action`. `onCall`, when set, runs inside the callback before it answers
// (to deinitialise the channel, stop it, feed it an error...).
class TracingConsumer {
public:
	enum Action {
		TAKE_ALL,  // consume everything, want more
		TAKE_N,    // consume `n` bytes, want more
		DEFER,     // return -1; the test calls consumed() later
		STOP,      // stop() the channel, then take `n` bytes
		END        // take `n` bytes and end the channel
	};

	struct Call {
		std::string data;
		int errcode;
		const char *start;  // where the delivered bytes lived
	};

	Action action = TAKE_ALL;
	int n = 0;
	std::function<void(Channel *)> onCall;

	std::vector<Call> calls;
	std::string received;          // all consumed data, in order
	std::vector<unsigned int> consumedSizes;  // consumed-callback reports
	// "data:<bytes>", "error:<errcode>", "end", and whatever the flushed
	// callbacks of file-buffered channels add, in order.
	std::vector<std::string> events;

	static TracingConsumer *of(const Channel *channel);

	// Makes this object the data callback of `channel` (as consumer)
	// and/or its consumed callback (as producer, recording the sizes).
	// Channel kinds built on Channel keep one of the two for themselves.
	void attach(Channel &channel, bool asConsumer = true, bool asProducer = true);
	void detach(Channel &channel);

	// The late acknowledgement of a deferred buffer: records its first
	// `size` bytes as received, then calls `channel.consumed()`.
	void acknowledge(Channel &channel, unsigned int size, bool end = false);

	bool gotEnd() const;          // an empty buffer with errcode 0
	int lastErrcode() const;      // errcode of the last call, 0 if none

	static Channel::Result onData(Channel *channel, const mbuf &buffer, int errcode);
	static void onConsumed(Channel *channel, unsigned int size);
};

class ChannelTest: public ::testing::Test {
protected:
	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> schema;
	std::unique_ptr<ServerKit::Context> context;

	void SetUp() override;
	void TearDown() override;
	// The context settings that SetUp starts the loop with.
	virtual Json::Value contextConfig() {
		return Json::Value();
	}

	// Builds and starts the loop with the given context settings.
	void startLoop(const Json::Value &config);
	void stopLoop();

	// Runs `func` on the loop thread and returns when it has run.
	void onLoop(const std::function<void()> &func);
	// Re-checks `condition` on the loop thread until it holds; fails the
	// test after a generous bound so that a hang shows up as a failure.
	void waitUntil(const std::function<bool()> &condition);
	// Lets the loop run every command queued so far, plus the ones those
	// queue in turn (`turns` rounds).
	void runLoopTurns(unsigned int turns = 3);

	// A connected Unix socket pair: fds[0], non-blocking, for the channel
	// under test, fds[1] for the peer played by the test.
	static void makeSocketPair(int fds[2]);

	// A buffer from the context's pool holding `data` (at most one block).
	mbuf makeBuffer(const std::string &data);
};

} // namespace ServerKitTest

#endif
