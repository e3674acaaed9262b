// The client time-outs of the HTTP server, on a forced clock: the sweep is
// run by hand at chosen times relative to what the server recorded, so no
// test waits for a time-out.
#include "HttpServerFixture.h"
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <TestSupport.h>

using namespace ServerKit;
using namespace ServerKitTest;

namespace {

const char GET_HELLO[] = "GET /hello HTTP/1.1\r\nHost: test\r\n\r\n";

// Runs the server on the clock `now`. The helpers switch to the loop thread themselves, except
// onlyClient(), which has to be called there.
class HttpServerTimeoutsTest: public HttpServerTest {
protected:
	// Doubles as the buffer directory of the server, so that its buffer files can be recognised by
	// their path.
	TestSupport::TempDir tmp;
	// Before any sweep by hand, the timer's own sweeps see a clock at which
	// nothing is due. Written on the loop thread only.
	double now = 0;

	void start(const Json::Value &config = Json::Value(),
		const std::function<void(TestHttpServer &)> &setup = nullptr)
	{
		contextConfig["file_buffered_channel_buffer_dir"] = tmp.path();
		startServer(config, [&](TestHttpServer &s) {
			// The clock lives on after start() returns, so it captures the fixture and none of the
			// parameters. It is set before `setup`, which may replace it.
			s.forcedClock = [this]() { return now; };
			if (setup) {
				setup(s);
			}
		});
	}

	// Loop thread only.
	TestClient *onlyClient() {
		// The expectation records a failure but does not stop; without a client the result is
		// null, so callers first wait until one is there.
		EXPECT_EQ(1u, server->activeClientCount);
		return TAILQ_FIRST(&server->activeClients);
	}

	double onlyClientValue(const std::function<double(TestClient *)> &value) {
		double result = 0;
		onLoop([&]() { result = value(onlyClient()); });
		return result;
	}

	void sweepAt(double time) {
		onLoop([&]() {
			// Clock and sweep share one callback, so no sweep by the timer can come in between and
			// see the new time first.
			now = time;
			server->sweepClientTimeouts();
		});
	}

	unsigned int activeClients() {
		unsigned int count = 0;
		onLoop([&]() { count = server->activeClientCount; });
		return count;
	}

	// Descriptors of this process open on files in the buffer directory.
	unsigned int openBufferFiles() {
		unsigned int count = 0;
		DIR *dir = opendir("/proc/self/fd");
		while (struct dirent *ent = readdir(dir)) {
			char target[PATH_MAX];
			std::string link = std::string("/proc/self/fd/") + ent->d_name;
			// readlink() adds no terminating zero, so the string below is built from the returned
			// size. Sockets and pipes give names that do not start with the directory.
			ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
			if (size > 0 && std::string(target, size).find(tmp.path()) == 0) {
				count++;
			}
		}
		closedir(dir);
		return count;
	}
};

} // namespace

TEST_F(HttpServerTimeoutsTest, EachTimeoutFiresAtItsValueAndNotBefore) {
	// One row per time-out. The start time is read from the server itself, which makes the due
	// time exact however long the set-up took.
	struct Case {
		const char *name;
		const char *counter;
		unsigned int value;
		// Brings the connection into the waiting state; loop-thread
		// condition for when the server has seen it.
		std::function<void(int fd)> provoke;
		std::function<bool(TestClient *)> waiting;
		// Where the time-out counts from.
		std::function<double(TestClient *)> since;
		// What the client sees once it fired.
		std::function<void(int fd)> check;
	};
	const Case cases[] = {
		{ "idle keep-alive connection", "keepalive", DEFAULT_KEEPALIVE_TIMEOUT,
			[](int fd) {
				writeAll(fd, GET_HELLO);
				// Reading the answer completely leaves the connection idle, so the keep-alive
				// time-out applies and not the one for sending.
				EXPECT_EQ(200, readResponse(fd).status);
			},
			[](TestClient *c) { return c->requestsBegun == 1
				&& c->currentRequest->httpState == TestRequest::PARSING_HEADERS; },
			[](TestClient *c) { return c->currentRequest->waitingForClientSince; },
			[](int fd) { EXPECT_TRUE(peerClosed(fd)); } },
		{ "request head", "header", DEFAULT_CLIENT_HEADER_TIMEOUT,
			[](int fd) { writeAll(fd, "GET /slowloris HTTP/1.1\r\nHost: "); },
			[](TestClient *c) { return c->currentRequest->parseContext.headerParser != NULL
				&& c->currentRequest->parseContext.headerParser->headSize > 0; },
			[](TestClient *c) { return c->currentRequest->waitingForClientSince; },
			[](int fd) {
				std::string answer = readUntilEof(fd);
				EXPECT_EQ(0u, answer.find("HTTP/1.0 408 Request Timeout\r\n")) << answer;
				EXPECT_NE(std::string::npos, answer.find("Connection: close\r\n")) << answer;
			} },
		{ "request body", "body", DEFAULT_CLIENT_BODY_TIMEOUT,
			[](int fd) { writeAll(fd, "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"); },
			[](TestClient *c) { return c->currentRequest->bodyAlreadyRead == 3; },
			[](TestClient *c) { return std::max(c->currentRequest->lastDataReceiveTime,
				c->currentRequest->waitingForClientSince); },
			[](int fd) {
				// The body ended as cut short, never as complete.
				Response r = readResponse(fd);
				// The handler sees the time-out as a body error and still gets to answer before
				// the connection is closed.
				EXPECT_EQ(400, r.status);
				EXPECT_EQ("error=" + toString(ETIMEDOUT), r.body);
				EXPECT_TRUE(peerClosed(fd));
			} },
		{ "response send", "send", DEFAULT_SEND_TIMEOUT,
			[](int fd) { writeAll(fd, "GET /big HTTP/1.1\r\n\r\n"); },
			[](TestClient *c) { return c->output.waitingForWritable(); },
			[](TestClient *c) { return c->output.writeBlockedSince; },
			[](int fd) {
				// The client reads nothing until the sweep has cut the connection, so what it gets
				// is the part already handed to the kernel.
				std::string got = readUntilEof(fd);
				EXPECT_LT(got.size(), 8u * 1024 * 1024);
			} },
	};

	start();
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		int fd = connectToServer();
		c.provoke(fd);
		waitUntil([&]() { return server->activeClientCount == 1
			&& c.waiting(onlyClient()); });
		double due = onlyClientValue(c.since) + c.value;
		Json::Value before = inspect()["client_timeouts"];

		// One millisecond early: the connection must remain, and in the same waiting state.
		sweepAt(due - 0.001);
		EXPECT_EQ(1u, activeClients());
		onLoop([&]() { EXPECT_TRUE(c.waiting(onlyClient())); });

		// Exactly at the due time, which shows that the limit itself already counts as expired.
		sweepAt(due);
		c.check(fd);
		close(fd);
		waitUntil([&]() { return server->activeClientCount == 0; });
		Json::Value after = inspect()["client_timeouts"];
		// Compared with the value before the case, since all cases share one server and its
		// counters keep growing.
		EXPECT_EQ(before[c.counter].asUInt() + 1, after[c.counter].asUInt());
		// Read by the timer's own sweeps.
		onLoop([&]() { now = 0; });
	}
	// Over all the cases one body error was recorded: the other time-outs do not report any.
	onLoop([&]() { EXPECT_EQ(std::vector<int>(1, ETIMEDOUT), server->bodyErrors); });
}

TEST_F(HttpServerTimeoutsTest, HeadThatTricklesInWithinTheTimeoutIsServed) {
	start();
	int fd = connectToServer();
	std::string head = "GET /trickle HTTP/1.1\r\nHost: test\r\n\r\n";
	double since = 0;
	for (size_t i = 0; i < head.size(); i++) {
		writeAll(fd, head.substr(i, 1));
		// Skipped for the last byte: the head is then complete and its parser state is given back,
		// so the awaited size would never be seen.
		if (i + 1 < head.size()) {
			// A request takes its parser state only when its first
			// bytes arrive.
			waitUntil([&]() { return server->activeClientCount == 1
				&& onlyClient()->currentRequest->parseContext.headerParser != nullptr
				&& onlyClient()->currentRequest->parseContext.headerParser->headSize == i + 1; });
			if (i == 0) {
				// Taken once, at the first byte. The later sweeps all run one second before the
				// deadline counted from there, however many bytes have followed.
				since = onlyClientValue([](TestClient *c) {
					return c->currentRequest->waitingForClientSince; });
			}
			sweepAt(since + DEFAULT_CLIENT_HEADER_TIMEOUT - 1);
		}
	}
	Response r = readResponse(fd);
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("path=/trickle", r.body);
	close(fd);
}

TEST_F(HttpServerTimeoutsTest, StalledSendFreesItsBufferFile) {
	start();
	int fd = connectToServer();
	int small = 4096;
	// A small receive buffer soon stops the server's writes, so that the rest of the 8 MB has to
	// be buffered, part of it on disk.
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
	writeAll(fd, "GET /big HTTP/1.1\r\n\r\n");
	waitUntil([&]() { return server->activeClientCount == 1
		&& onlyClient()->output.waitingForWritable()
		&& onlyClient()->output.getBytesBufferedOnDisk() > 0; });
	// Confirms that the file is found by this search; a count of 0 at the end would otherwise mean
	// little.
	EXPECT_EQ(1u, openBufferFiles());
	sweepAt(onlyClientValue([](TestClient *c) { return c->output.writeBlockedSince; })
		+ DEFAULT_SEND_TIMEOUT);
	EXPECT_EQ(0u, activeClients());
	// Closed by a libuv worker.
	EXPECT_TRUE(TestSupport::waitUntil([&]() { return openBufferFiles() == 0; }, 10000));
	close(fd);
}

TEST_F(HttpServerTimeoutsTest, UpgradedConnectionStays) {
	start(Json::Value(), [](TestHttpServer &s) {
		s.allowUpgrade = true;
	});
	int fd = connectToServer();
	writeAll(fd, "GET /echo HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping");
	EXPECT_EQ(101, readResponse(fd, true).status);
	EXPECT_EQ("ping", readBytes(fd, 4));
	// A million seconds of silence, far beyond the default limits: after an upgrade, quiet periods
	// are normal and none of the time-outs applies.
	sweepAt(onlyClientValue([](TestClient *c) { return c->currentRequest->lastDataReceiveTime; })
		+ 1000000);
	EXPECT_EQ(1u, activeClients());
	// Still counted as active is not enough; the echo shows that data flows in both directions.
	writeAll(fd, "pong");
	EXPECT_EQ("pong", readBytes(fd, 4));
	close(fd);
}

TEST_F(HttpServerTimeoutsTest, ZeroSwitchesOffAndChangesApplyLive) {
	Json::Value config;
	config[CLIENT_HEADER_TIMEOUT_KEY] = 0;
	config[KEEPALIVE_TIMEOUT_KEY] = 0;
	config[CLIENT_BODY_TIMEOUT_KEY] = 0;
	config[SEND_TIMEOUT_KEY] = 0;
	start(config);
	int fd = connectToServer();
	waitUntil([&]() { return server->activeClientCount == 1; });
	double since = onlyClientValue([](TestClient *c) {
		return c->currentRequest->waitingForClientSince; });
	// With all four limits at zero there is nothing to sweep for, so the timer is not even
	// running.
	onLoop([&]() { EXPECT_FALSE(ev_is_active(&server->clientTimeoutWatcher)); });
	sweepAt(since + 1000000);
	EXPECT_EQ(1u, activeClients());

	onLoop([&]() {
		Json::Value updates;
		// Enabling a single limit has to start the timer again, without a restart of the server.
		updates[KEEPALIVE_TIMEOUT_KEY] = 5;
		std::vector<ConfigKit::Error> errors;
		TestHttpServer::ConfigChangeRequest req;
		ASSERT_TRUE(server->prepareConfigChange(updates, errors, req));
		server->commitConfigChange(req);
		EXPECT_TRUE(ev_is_active(&server->clientTimeoutWatcher));
	});
	// The new limit applies to a connection that was opened before the change and counts from its
	// recorded start: it stays at 4.999 seconds and goes at 5.
	sweepAt(since + 4.999);
	EXPECT_EQ(1u, activeClients());
	sweepAt(since + 5);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}
