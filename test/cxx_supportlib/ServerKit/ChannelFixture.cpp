/*
 * Gives channel tests a running event loop on its own thread and a consumer that records what
 * channels deliver. SetUp() builds the schema, the context and the loop, and stopLoop() destroys
 * them once the loop has stopped. onLoop() carries a closure to the loop thread and blocks until
 * it has run; waitUntil() and runLoopTurns() are built on it. The channel callbacks are static and
 * receive just a channel pointer, so they find their consumer in a mutex-guarded map that attach()
 * and detach() maintain.
 */
#include "ChannelFixture.h"
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>
#include <qel/syscalls.h>

namespace ServerKitTest {

// Which consumer serves which channel. Touched from the loop thread and from
// the test thread (attach before the loop sees the channel).
static std::mutex consumersMutex;
static std::map<const Channel *, TracingConsumer *> consumers;

TracingConsumer *
TracingConsumer::of(const Channel *channel) {
	std::lock_guard<std::mutex> l(consumersMutex);
	return consumers.at(channel);
}

void
TracingConsumer::attach(Channel &channel, bool asConsumer, bool asProducer) {
	std::lock_guard<std::mutex> l(consumersMutex);
	consumers[&channel] = this;
	if (asConsumer) {
		channel.dataCallback = onData;
	}
	if (asProducer) {
		channel.consumedCallback = onConsumed;
	}
}

void
TracingConsumer::detach(Channel &channel) {
	std::lock_guard<std::mutex> l(consumersMutex);
	consumers.erase(&channel);
}

// Copies the bytes before consumed() cuts them off the buffer. The copy is clamped but the count
// is passed on as given: 500 for a buffer holding "abc" records 3 bytes and still calls
// consumed(500).
void
TracingConsumer::acknowledge(Channel &channel, unsigned int size, bool end) {
	received.append(channel.buffer.start, std::min<size_t>(size, channel.buffer.size()));
	channel.consumed(size, end);
}

bool
TracingConsumer::gotEnd() const {
	return !calls.empty() && calls.back().data.empty() && calls.back().errcode == 0;
}

int
TracingConsumer::lastErrcode() const {
	return calls.empty() ? 0 : calls.back().errcode;
}

Channel::Result
TracingConsumer::onData(Channel *channel, const mbuf &buffer, int errcode) {
	TracingConsumer *self = TracingConsumer::of(channel);
	std::string data(buffer.start, buffer.size());
	self->calls.push_back(Call{data, errcode, buffer.start});
	if (!data.empty()) {
		self->events.push_back("data:" + data);
	} else if (errcode != 0) {
		self->events.push_back("error:" + std::to_string(errcode));
	} else {
		self->events.push_back("end");
	}

	int taken;
	switch (self->action) {
	case TAKE_ALL:
		taken = (int) buffer.size();
		break;
	case DEFER:
		taken = -1;
		break;
	default:
		taken = std::min<int>(self->n, (int) buffer.size());
		break;
	}
	// Keeps a deferral's -1 out of append(), where it would convert to the largest size_t and
	// append the whole string.
	if (taken > 0) {
		self->received.append(data, 0, taken);
	}

	if (self->action == STOP) {
		channel->stop();
	}
	if (self->onCall) {
		self->onCall(channel);
	}
	return Channel::Result(taken, self->action == END);
}

void
TracingConsumer::onConsumed(Channel *channel, unsigned int size) {
	TracingConsumer::of(channel)->consumedSizes.push_back(size);
}


void
ChannelTest::SetUp() {
	static bool processSetUp = false;
	if (!processSetUp) {
		// As the agents do at start-up: the loop's libuv poller is stopped
		// by interrupting its system call, and writes to a closed peer
		// must fail with EPIPE.
		qel::setup_syscall_interruption_support();
		signal(SIGPIPE, SIG_IGN);
		processSetUp = true;
	}
	startLoop(contextConfig());
}

void
ChannelTest::TearDown() {
	stopLoop();
}

// The loop pointers must be set before initialize(), which throws on a null one, and the context
// is initialised before the loop starts running.
void
ChannelTest::startLoop(const Json::Value &config) {
	schema.reset(new ServerKit::Schema());
	context.reset(new ServerKit::Context(*schema, config));
	bg.reset(new BackgroundEventLoop(true, true));
	context->libev = bg->safe;
	context->libuv = bg->libuvLoop;
	context->initialize();
	bg->start("ServerKit test loop", 0);
}

// Returns early when there is no loop, so TearDown() may follow a test's own stopLoop(). The
// context is destroyed only after the loop has stopped.
void
ChannelTest::stopLoop() {
	if (bg == nullptr) {
		return;
	}
	// Let file I/O that channels gave up finish its background clean-up
	// while the loop still runs.
	runLoopTurns();
	bg->stop();
	context.reset();
	bg.reset();
	schema.reset();
}

void
ChannelTest::onLoop(const std::function<void()> &func) {
	bg->safe->runSync(func);
}

// Sleeps 1 ms between checks, so it gives up after 30 seconds at the earliest. FAIL() returns from
// this function only; the calling test goes on.
void
ChannelTest::waitUntil(const std::function<bool()> &condition) {
	for (unsigned int i = 0; i < 30000; i++) {
		bool done = false;
		onLoop([&]() { done = condition(); });
		if (done) {
			return;
		}
		usleep(1000);
	}
	FAIL() << "condition never became true";
}

void
ChannelTest::runLoopTurns(unsigned int turns) {
	for (unsigned int i = 0; i < turns; i++) {
		onLoop([]() { });
	}
}

void
ChannelTest::makeSocketPair(int fds[2]) {
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
	ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
}

mbuf
ChannelTest::makeBuffer(const std::string &data) {
	mbuf buffer = MemoryKit::mbuf_get(&context->mbuf_pool);
	EXPECT_LE(data.size(), buffer.size());
	memcpy(buffer.start, data.data(), data.size());
	return mbuf(buffer, 0, (unsigned int) data.size());
}

} // namespace ServerKitTest
