// The accept load balancer spreading connections over servers on three
// event loops.
#include "ServerFixture.h"
#include <atomic>
#include <cerrno>
#include <ServerKit/AcceptLoadBalancer.h>
#include <SystemTools/SystemTime.h>

using namespace ServerKitTest;

namespace {

// A server on an event loop of its own.
struct ServerLoop {
	// Declared first and so destroyed last: the context below uses its loops.
	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> schema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<EchoServer> server;

	// The context needs both loops before initialize(), and that is done before the loop thread
	// starts. The server is then built on the loop thread, where it is used from then on; runSync
	// returns once that is finished.
	ServerLoop() {
		schema.reset(new ServerKit::Schema());
		context.reset(new ServerKit::Context(*schema));
		bg.reset(new BackgroundEventLoop(true, true));
		context->libev = bg->safe;
		context->libuv = bg->libuvLoop;
		context->initialize();
		bg->start("Load balancer test loop", 0);
		bg->safe->runSync([this]() { server.reset(new EchoServer(context.get())); });
	}

	// Mirrors the constructor: the server is shut down and destroyed on its own loop, which must
	// still be running for runSync to return. Only then is the loop stopped.
	~ServerLoop() {
		bg->safe->runSync([this]() {
			server->shutdown(true);
			server.reset();
		});
		bg->stop();
	}

	boost::uint64_t accepted() {
		boost::uint64_t result;
		// The counter belongs to the loop thread, so it is read there.
		bg->safe->runSync([&]() { result = server->totalClientsAccepted; });
		return result;
	}
};

class AcceptLoadBalancerTest: public ServerTest {
protected:
	typedef ServerKit::AcceptLoadBalancer<EchoServer> Balancer;

	std::vector<std::unique_ptr<ServerLoop>> extraLoops;
	std::unique_ptr<Balancer> balancer;
	// Real accepts until `failAfter` of them, then one EMFILE.
	std::atomic<int> failAfter{-1};
	std::atomic<int> acceptCalls{0};

	void SetUp() override {
		ServerTest::SetUp();
		startServer(Json::Value(), false);
		balancer.reset(new Balancer());
		balancer->acceptFunction = [this](int fd) {
			// The count starts at 0, so failAfter = 5 lets five calls through and fails the sixth;
			// -1 never matches.
			if (acceptCalls++ == failAfter) {
				errno = EMFILE;
				return -1;
			}
			return balancer->acceptNonBlockingSocket(fd);
		};
		balancer->servers.push_back(server.get());
	}

	void TearDown() override {
		// The balancer keeps raw pointers to the servers, so it goes before the extra loops and
		// the base fixture's server.
		balancer.reset();
		extraLoops.clear();
		ServerTest::TearDown();
	}

	// Call before start(): the servers vector is then also used by the balancer's thread.
	// Ownership stays with extraLoops.
	void addServers(unsigned int count) {
		for (unsigned int i = 0; i < count; i++) {
			extraLoops.emplace_back(new ServerLoop());
			balancer->servers.push_back(extraLoops.back()->server.get());
		}
	}

	boost::uint64_t acceptedByFirstServer() {
		boost::uint64_t result;
		onLoop([&]() { result = server->totalClientsAccepted; });
		return result;
	}

	void waitForAccepted(boost::uint64_t count) {
		// Polls for at least 30 seconds (30000 waits of 1 ms), then compares exactly, so extra
		// accepts fail as well.
		for (int i = 0; i < 30000 && acceptedByFirstServer() < count; i++) {
			usleep(1000);
		}
		ASSERT_EQ(count, acceptedByFirstServer());
	}

	// 'A' per accepted descriptor, 'F' per descriptor handed to a server,
	// in the order of the log.
	std::string acceptAndFeedSequence() {
		std::string text = logText(), result;
		size_t pos = 0;
		// Each newline ends one line, and the search back from it finds where the line starts;
		// text after the last newline is not counted.
		while ((pos = text.find('\n', pos)) != std::string::npos) {
			size_t start = text.rfind('\n', pos - 1);
			std::string line = text.substr(start == std::string::npos ? 0 : start, pos - start);
			if (line.find("Accepted client file descriptor: ") != std::string::npos) {
				result += 'A';
			} else if (line.find("Feeding client to server thread ") != std::string::npos) {
				result += 'F';
			}
			pos++;
		}
		return result;
	}
};

} // namespace

TEST_F(AcceptLoadBalancerTest, SharesConnectionsInTurnAcrossCycles) {
	captureLog("debug2");
	addServers(2);
	connectClients(20);
	balancer->listen(listenFd);
	balancer->start();

	for (int i = 0; i < 30000; i++) {
		if (acceptedByFirstServer() + extraLoops[0]->accepted()
			+ extraLoops[1]->accepted() == 20)
		{
			break;
		}
		usleep(1000);
	}
	// 16 in the first cycle (servers 0, 1, 2, ..., 0), 4 in the second,
	// continuing the turn with server 1.
	EXPECT_EQ(7u, acceptedByFirstServer());
	// The first 16 give the servers 6, 5 and 5; the next four go to 1, 2, 0 and 1, which makes 7,
	// 7 and 6.
	EXPECT_EQ(7u, extraLoops[0]->accepted());
	EXPECT_EQ(6u, extraLoops[1]->accepted());
	EXPECT_EQ(std::string(16, 'A') + std::string(16, 'F') + std::string(4, 'A')
		+ std::string(4, 'F'), acceptAndFeedSequence());
	EXPECT_NE(std::string::npos, logText().find(
		"Feeding client to server thread 2: file descriptor "));

	for (int fd: clientFds) {
		EXPECT_EQ("hi", echo(fd, "hi"));
	}
	balancer->shutdown();
	balancer->shutdown();
}

TEST_F(AcceptLoadBalancerTest, WithALoadBoardConnectionsGoWhereItSays) {
	addServers(2);
	ServerKit::ThreadLoadBoard board(3);
	// The first thread's last window was all work, the others' all waiting
	// (through the meters' wait seams; no loop drives them here).
	boost::uint64_t start = SystemTime::getMonotonicUsec();
	boost::uint64_t window = ServerKit::LoopBusyMeter::WINDOW_USEC;
	for (unsigned int i = 0; i < 3; i++) {
		ServerKit::LoopBusyMeter &meter = board.meter(i);
		meter.waitBegins(start);
		// The first meter's wait has no length, so its whole window counts as work; the others
		// wait from start to end. The second pair of calls, at the window's end, closes it.
		meter.waitEnds(i == 0 ? start : start + window);
		meter.waitBegins(start + window);
		meter.waitEnds(start + window);
	}
	// The balancer only borrows the board, a local of this test, so shutdown() has to come before
	// the test returns.
	balancer->loadBoard = &board;
	connectClients(4);
	balancer->listen(listenFd);
	balancer->start();
	for (int i = 0; i < 30000 && extraLoops[0]->accepted() < 4; i++) {
		usleep(1000);
	}
	EXPECT_EQ(0u, acceptedByFirstServer());
	// The second and third threads are equally idle, yet all four connections go to the second
	// one.
	EXPECT_EQ(4u, extraLoops[0]->accepted());
	EXPECT_EQ(0u, extraLoops[1]->accepted());
	EXPECT_EQ(4u, board.meter(1).arrivalsSinceLastWindow());
	for (int fd: clientFds) {
		EXPECT_EQ("hi", echo(fd, "hi"));
	}
	balancer->shutdown();
}

TEST_F(AcceptLoadBalancerTest, HandsOutAcceptedDescriptorsBeforePausing) {
	captureLog("notice");
	std::atomic<int> pauseMsec{0};
	std::atomic<int> pendingAtPause{-1};
	balancer->pauseWaitFunction = [&](struct pollfd *, nfds_t, int timeout) {
		// Runs on the balancer's thread, hence the atomics. nNewClients is 0 if the five accepted
		// descriptors were handed out before the pause.
		pauseMsec = timeout;
		pendingAtPause = balancer->nNewClients;
		return 0;  // the pause timed out
	};
	failAfter = 5;
	connectClients(8);
	balancer->listen(listenFd);
	balancer->start();

	// Five clients come before the failed accept and three after the pause.
	waitForAccepted(8);
	balancer->shutdown();
	EXPECT_EQ(3000, pauseMsec);
	EXPECT_EQ(0, pendingAtPause);
	std::string text = logText();
	EXPECT_NE(std::string::npos, text.find("]: Cannot accept client: "
		+ std::string(strerror(EMFILE)) + " (errno=24). Stop accepting clients for 3 seconds.\n"));
	EXPECT_NE(std::string::npos, text.find("]: Resuming accepting new clients\n"));
}

TEST_F(AcceptLoadBalancerTest, ShutdownDuringAPauseEndsItQuietly) {
	captureLog("notice");
	std::atomic<bool> paused{false};
	balancer->pauseWaitFunction = [&](struct pollfd *fds, nfds_t count, int timeout) {
		paused = true;
		// Waits for real, so that shutdown() has a pause to cut short.
		return poll(fds, count, timeout);
	};
	failAfter = 5;
	connectClients(8);
	balancer->listen(listenFd);
	balancer->start();

	for (int i = 0; i < 30000 && !paused; i++) {
		usleep(1000);
	}
	ASSERT_TRUE(paused);
	balancer->shutdown();
	// The five clients accepted before the error still reach the server, which happens on another
	// thread and needs polling.
	waitForAccepted(5);
	EXPECT_EQ(std::string::npos, logText().find("Resuming"));
}

TEST_F(AcceptLoadBalancerTest, ShutdownBeforeStartDoesNothing) {
	balancer->shutdown();
	EXPECT_EQ(nullptr, balancer->thread);
}

TEST_F(AcceptLoadBalancerTest, ConnectionsPostedAfterAServerShutDownAreClosed) {
	onLoop([&]() { server->shutdown(false); });
	int fd = connectClient();
	balancer->listen(listenFd);
	balancer->start();
	char c;
	// A read of 0 is end of file: the client sees the connection closed instead of left hanging.
	EXPECT_EQ(0, read(fd, &c, 1));
	onLoop([&]() { EXPECT_EQ(0u, server->totalClientsAccepted); });
}
