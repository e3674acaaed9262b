// A kept-alive connection moving from a busy server thread to an open one
// between two requests (ThreadLoadBoard.h): the fixture's server is thread
// 0 of a board of two, a second one on a loop of its own thread 1. Their
// meters are set through the wait seams, on each one's loop.
#include "HttpServerFixture.h"
#include <unistd.h>
#include <algorithm>
#include <BackgroundEventLoop.h>
#include <SafeLibev.h>
#include <TestSupport.h>
#include <ServerKit/ThreadLoadBoard.h>
#include <SystemTools/SystemTime.h>

using namespace ServerKit;
using namespace ServerKitTest;

namespace {

class HttpServerHandOverTest: public HttpServerTest {
protected:
	ThreadLoadBoard board{2};
	boost::uint64_t meterClock[2] = {0, 0};
	std::unique_ptr<BackgroundEventLoop> otherBg;
	std::unique_ptr<Schema> otherContextSchema;
	std::unique_ptr<Context> otherContext;
	std::unique_ptr<TestHttpServer> other;

	void SetUp() override {
		otherBg.reset(new BackgroundEventLoop(true, true));
		otherContextSchema.reset(new Schema());
		otherContext.reset(new Context(*otherContextSchema));
		otherContext->libev = otherBg->safe;
		otherContext->libuv = otherBg->libuvLoop;
		otherContext->initialize();
		// The fixture's schema is made by startServer, after this one.
		otherSchema.reset(new HttpServerSchema());
		other.reset(new TestHttpServer(otherContext.get(), *otherSchema, Json::Value()));
		other->initialize();
		startServer(Json::Value(), [this](TestHttpServer &first) {
			joinBoard(first, 0);
			joinBoard(*other, 1);
		});
		otherBg->start("Hand-over test loop");
	}

	void TearDown() override {
		otherBg->safe->runSync([this]() { other->shutdown(true); });
		TestSupport::waitUntil([this]() {
			bool done = false;
			otherBg->safe->runSync([&]() {
				done = other->serverState == TestHttpServer::FINISHED_SHUTDOWN;
			});
			return done;
		}, 10000);
		otherBg->stop();
		HttpServerTest::TearDown();
		other.reset();
		otherContext.reset();
	}

	void joinBoard(TestHttpServer &s, unsigned int thread) {
		s.loadBoard = &board;
		s.loadBoardThread = thread;
		s.loadBoardServers = {server.get(), other.get()};
	}

	// The last window of thread `thread`'s meter, on its loop. Each one
	// later than the meter's last.
	void setShare(unsigned int thread, unsigned int share) {
		SafeLibev *loop = thread == 0 ? bg->safe.get() : otherBg->safe.get();
		boost::uint64_t window = LoopBusyMeter::WINDOW_USEC;
		boost::uint64_t start = std::max(meterClock[thread], SystemTime::getMonotonicUsec());
		meterClock[thread] = start + window;
		loop->runSync([&]() {
			LoopBusyMeter &meter = board.meter(thread);
			meter.waitBegins(start);
			meter.waitEnds(start + window * (LoopBusyMeter::FULL - share) / LoopBusyMeter::FULL);
			meter.waitBegins(start + window);
			meter.waitEnds(start + window);
		});
	}

	// Requests begun and clients accepted and held by each server.
	std::vector<unsigned long long> counts() {
		std::vector<unsigned long long> result;
		onLoop([&]() {
			result.push_back(server->totalRequestsBegun);
			result.push_back(server->totalClientsAccepted);
			result.push_back(server->activeClientCount);
		});
		otherBg->safe->runSync([&]() {
			result.push_back(other->totalRequestsBegun);
			result.push_back(other->totalClientsAccepted);
			result.push_back(other->activeClientCount);
		});
		return result;
	}

	void waitUntilNoneHeld() {
		EXPECT_TRUE(TestSupport::waitUntil([this]() {
			std::vector<unsigned long long> now = counts();
			return now[2] == 0 && now[5] == 0;
		}, 10000));
	}

private:
	std::unique_ptr<HttpServerSchema> otherSchema;
};

const unsigned long long ANY = ~0ull;

std::string
get(const std::string &path) {
	return "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

TEST_F(HttpServerHandOverTest, AKeptConnectionMovesOnlyWhenBusyAndNothingOfTheNextRequestIsHere) {
	struct Case {
		const char *what;
		unsigned int firstShare;
		bool pipelined;
		// Whether another connection of the first thread is open.
		bool companion;
		// Requests begun and clients accepted during the case, and clients
		// held at its end: the first server's, then the other's. ANY: either
		// (once the second request has ended, a busy thread may give the
		// connection away).
		std::vector<unsigned long long> counts;
	} cases[] = {
		{"not busy: stays", ThreadLoadBoard::HAND_OVER_ABOVE, false, true, {2, 2, 2, 0, 0, 0}},
		{"busy: moves to the open thread", 900, false, true, {1, 2, 1, 1, 0, 1}},
		{"busy, but the next request came along: stays", 900, true, true,
			{2, 2, ANY, 0, 0, ANY}},
		{"busy, but its only connection: stays", 900, false, false, {2, 1, 1, 0, 0, 0}},
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.what);
		setShare(0, c.firstShare);
		setShare(1, 0);
		std::vector<unsigned long long> before = counts();
		int companion = -1;
		if (c.companion) {
			companion = connectToServer();
			waitUntil([this]() { return server->activeClientCount == 1; });
		}

		int fd = connectToServer();
		// "/async" paths end on a later loop turn, as a proxied request does.
		if (c.pipelined) {
			writeAll(fd, get("/async1") + get("/async2"));
		} else {
			writeAll(fd, get("/async1"));
			EXPECT_EQ("path=/async1", readResponse(fd).body);
			writeAll(fd, get("/async2"));
		}
		if (c.pipelined) {
			EXPECT_EQ("path=/async1", readResponse(fd).body);
		}
		Response second = readResponse(fd);
		EXPECT_EQ(200, second.status);
		EXPECT_EQ("path=/async2", second.body);
		std::vector<unsigned long long> after = counts();
		for (unsigned int i: {0, 1, 3, 4}) {
			after[i] -= before[i];
		}
		for (unsigned int i = 0; i < after.size(); i++) {
			if (c.counts[i] == ANY) {
				after[i] = ANY;
			}
		}
		EXPECT_EQ(c.counts, after);
		close(fd);
		if (companion != -1) {
			close(companion);
		}
		waitUntilNoneHeld();
	}
}

TEST_F(HttpServerHandOverTest, AMovedConnectionIsServedToItsEnd) {
	setShare(0, 1000);
	setShare(1, 0);
	int companion = connectToServer();
	waitUntil([this]() { return server->activeClientCount == 1; });
	int fd = connectToServer();
	writeAll(fd, get("/async1"));
	EXPECT_EQ("path=/async1", readResponse(fd).body);
	// Served by the other thread now, which is not busy: it keeps it, for
	// requests answered at once too, and for the close.
	for (int i = 2; i <= 4; i++) {
		writeAll(fd, get("/now" + std::to_string(i)));
		EXPECT_EQ("path=/now" + std::to_string(i), readResponse(fd).body);
	}
	writeAll(fd, "GET /last HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
	EXPECT_EQ("path=/last", readResponse(fd).body);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
	close(companion);
	waitUntilNoneHeld();
	std::vector<unsigned long long> expected{1, 2, 0, 4, 0, 0};
	EXPECT_EQ(expected, counts());
}

} // namespace
