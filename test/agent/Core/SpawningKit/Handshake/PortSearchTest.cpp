// The free-port search of the preparation, over a range of real loopback
// ports that the test picks and occupies with listeners.
#include "HandshakeFixture.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/Timer.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

// Returns a listening loopback socket that the caller must close, or -1 when the port cannot be
// bound, which pickRange() takes as "in use".
int
listenOn(unsigned int port, int backlog = 16) {
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = sockaddr_in();
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1 || listen(fd, backlog) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

class PortSearchTest: public HandshakeFixture {
protected:
	unsigned int firstPort;
	// Descriptors that stay open for the whole test; TearDown() closes them.
	vector<int> listeners;

	// Finds `count` consecutive ports that we can listen on, and keeps
	// listening on those whose index `occupied` says.
	void pickRange(unsigned int count, const vector<bool> &occupied) {
		for (int attempt = 0; attempt < 50; attempt++) {
			// Gives a multiple of ten from 20000 to 59990. With the ten ports that the largest
			// test asks for, the range ends at 59999 at most, still a valid port.
			firstPort = 20000 + (random() % 4000) * 10;
			vector<int> fds;
			for (unsigned int i = 0; i < count; i++) {
				int fd = listenOn(firstPort + i);
				if (fd == -1) {
					// One port that is taken spoils the whole attempt, since the range must be
					// consecutive. The sockets opened so far are closed below and another start is
					// tried.
					break;
				}
				fds.push_back(fd);
			}
			if (fds.size() == count) {
				// The free ports are released only after all of them were held at once, so each is
				// known to have been available. `occupied` needs an entry for every index below
				// `count`.
				for (unsigned int i = 0; i < count; i++) {
					if (occupied[i]) {
						listeners.push_back(fds[i]);
					} else {
						close(fds[i]);
					}
				}
				useRange(firstPort, firstPort + count - 1);
				return;
			}
			for (int fd: fds) {
				close(fd);
			}
		}
		FAIL() << "no free port range found";
	}

	// Both bounds are inclusive: three ports from 20000 are passed as 20000 and 20002. This
	// replaces the fixture's context, so it must run before newSession(), which hands the current
	// one to the session.
	void useRange(unsigned int minPort, unsigned int maxPort) {
		Json::Value initial(Json::objectValue);
		initial["min_port_range"] = minPort;
		initial["max_port_range"] = maxPort;
		context.reset(new Context(schema, initial));
		context->resourceLocator = resourceLocator.get();
		context->wrapperRegistry = &registry;
		context->integrationMode = "standalone";
		context->finalize();
		config.findFreePort = true;
	}

	void TearDown() override {
		// These must be closed before the base class compares the open descriptors, or they would
		// be reported as left behind.
		for (int fd: listeners) {
			close(fd);
		}
		listeners.clear();
		HandshakeFixture::TearDown();
	}

	unsigned int nextPort() {
		// nextPort is the search cursor that all sessions of a context share, so it is read under
		// the context's lock.
		boost::lock_guard<boost::mutex> l(context->syncher);
		return context->nextPort;
	}
};

TEST_F(PortSearchTest, OnePortInUse) {
	pickRange(1, { true });
	unique_ptr<HandshakeSession> session = newSession();
	SpawnException e = catchSpawnException([&]() { prepare(*session); });
	EXPECT_EQ("Could not find a free port to spawn the application on.", e.getSummary());
	EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
	EXPECT_EQ(SPAWNING_KIT_PREPARATION, e.getJourney().getFirstFailedStep());
	EXPECT_EQ("<p>The Halvern Corvane(R) application server tried to look for a free TCP"
		" port for the web application to start on, but was unable to find one.</p>",
		e.getProblemDescriptionHTML());
	string range = toString(firstPort) + "-" + toString(firstPort);
	EXPECT_EQ("<div class=\"sole-solutions\"><p>Maybe the port range in which Corvane"
		" tried to search for a free port, had very few or no free ports.</p><p>If this"
		" is the case, then please configure the Corvane application spawning port"
		" range to a range that is known to have many free ports. The port range is"
		" currently configured at " + range + ".</p></div>",
		e.getSolutionDescriptionHTML());
	// In a range of one port the cursor wraps onto the same port after each candidate.
	EXPECT_EQ(firstPort, nextPort());
}

TEST_F(PortSearchTest, TenPortsInUseAreEachTriedOnce) {
	pickRange(10, vector<bool>(10, true));
	unique_ptr<HandshakeSession> session = newSession();
	SpawnException e = catchSpawnException([&]() { prepare(*session); });
	EXPECT_EQ("Could not find a free port to spawn the application on.", e.getSummary());
	// Ten candidates taken: the cursor went round once.
	EXPECT_EQ(firstPort, nextPort());
}

TEST_F(PortSearchTest, SearchContinuesWhereThePreviousStopped) {
	pickRange(10, { true, true, true, true, true, false, false, false, false, false });
	unique_ptr<HandshakeSession> session = newSession();
	prepare(*session);
	// Indexes 0 to 4 are occupied, so the sixth candidate is chosen and the cursor is left one
	// past it.
	EXPECT_EQ(firstPort + 5, session->expectedStartPort);
	EXPECT_EQ(firstPort + 6, nextPort());
	Json::Value args;
	// The chosen port must also reach the arguments file in the work directory, not just the
	// session object.
	ASSERT_TRUE(Json::Reader().parse(TestSupport::readFile(
		session->workDir->getPath() + "/args.json"), args));
	EXPECT_EQ(firstPort + 5, args["expected_start_port"].asUInt());

	unique_ptr<HandshakeSession> next = newSession();
	prepare(*next);
	// Nothing listens on firstPort + 5 yet, but the second session does not get it again: the
	// cursor has moved on, which keeps two sessions in a row from choosing the same port.
	EXPECT_EQ(firstPort + 6, next->expectedStartPort);
}

TEST_F(PortSearchTest, CursorWrapsFromTheLastPortToTheFirst) {
	pickRange(3, { false, true, false });
	{
		boost::lock_guard<boost::mutex> l(context->syncher);
		// Puts the cursor on the last port, which is free. It is chosen at once, and the next
		// value has to be firstPort, not firstPort + 3, which is outside the range.
		context->nextPort = firstPort + 2;
	}
	unique_ptr<HandshakeSession> session = newSession();
	prepare(*session);
	EXPECT_EQ(firstPort + 2, session->expectedStartPort);
	EXPECT_EQ(firstPort, nextPort());
}

TEST_F(PortSearchTest, SpentBudgetGivesTheTimeoutTexts) {
	pickRange(3, { true, true, true });
	// 90999 ms appears as "90 sec" in the text below, so the seconds are cut off, not rounded. The
	// text reports this configured value, not the budget left in the session.
	config.startTimeoutMsec = 90999;
	unique_ptr<HandshakeSession> session = newSession();
	// Set on the session after its creation, so that only the remaining time is zero while the
	// configured timeout keeps its value.
	session->timeoutUsec = 0;
	SpawnException e = catchSpawnException([&]() { prepare(*session); });
	EXPECT_EQ(TIMEOUT_ERROR, e.getErrorCategory());
	EXPECT_EQ(SPAWNING_KIT_PREPARATION, e.getJourney().getFirstFailedStep());
	EXPECT_FALSE(e.getSummary().empty());
	EXPECT_EQ("<p>The Halvern Corvane(R) application server tried to look for a free TCP"
		" port for the web application to start on. But this took too much time, so"
		" Corvane put a stop to that.</p>", e.getProblemDescriptionHTML());
	string range = toString(firstPort) + "-" + toString(firstPort + 2);
	EXPECT_EQ("<div class=\"multiple-solutions\">"
		"<h3>Check whether the server is low on resources</h3>"
		"<p>Maybe the server is currently so low on resources that all the work that"
		" needed to be done, could not finish within the given time limit. Please inspect"
		" the server resource utilization statistics in the <em>diagnostics</em> section"
		" to verify whether server is indeed low on resources.</p>"
		"<p>If so, then either increase the spawn timeout (currently configured at 90"
		" sec), or find a way to lower the server's resource utilization.</p>"
		"<h3>Limit the port range that Corvane searches in</h3>"
		"<p>Maybe the port range in which Corvane tried to search for a free port for the"
		" application is large, and at the same time there were very few free ports"
		" available.</p>"
		"<p>If this is the case, then please configure the Corvane application spawning"
		" port range to a range that is known to have many free ports. The port range is"
		" currently configured at " + range + ".</p></div>",
		e.getSolutionDescriptionHTML());
	// One candidate was tried before the budget check.
	EXPECT_EQ(firstPort + 1, nextPort());
}

// A listener whose accept queue is full drops new connection attempts on
// Linux, so that each check waits for its whole 100 ms: the search costs real
// time, and that time is charged to the budget. Network stacks that accept
// past the backlog answer at once; there only the charging itself is checked.
TEST_F(PortSearchTest, TimeOfTheSearchIsCharged) {
	// The port is picked as free so that it can be bound again here with a backlog of 0, which
	// pickRange() does not offer.
	pickRange(1, { false });
	int fd = listenOn(firstPort, 0);
	ASSERT_NE(-1, fd);
	listeners.push_back(fd);
	// On Linux a backlog of 0 still admits one connection. This one is never accepted and takes
	// that place; it goes into `listeners` only to be closed at the end.
	int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = sockaddr_in();
	addr.sin_family = AF_INET;
	addr.sin_port = htons(firstPort);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, connect(filler, (struct sockaddr *) &addr, sizeof(addr)));
	listeners.push_back(filler);

	Timer<SystemTime::GRAN_1USEC> probeTimer(true);
	unsigned long long probeTimeout = 100000;
	pingTcpServer("127.0.0.1", firstPort, &probeTimeout);
	// Measures whether a check really waits on this machine. The limit is 90 ms for a timeout of
	// 100 ms, to allow for timer inaccuracy.
	bool checksWait = probeTimer.usecElapsed() >= 90000;

	unique_ptr<HandshakeSession> session = newSession();
	Timer<SystemTime::GRAN_1USEC> timer(true);
	prepare(*session);
	// The fixture's timeout of 90000 ms is 90000000 microseconds; what is missing from that was
	// charged by the preparation.
	boost::uint64_t spent = 90000000 - session->timeoutUsec;
	EXPECT_GT(spent, 0u);
	// No more may be charged than the time that really passed, give or take 10 ms.
	EXPECT_LE(spent, timer.usecElapsed() + 10000);
	if (!checksWait) {
		return;
	}
	EXPECT_GE(spent, 90000u);

	unique_ptr<HandshakeSession> shortOne = newSession();
	// A budget of 50 ms is shorter than one check of 100 ms, so it must end at exactly zero and
	// not below. The preparation still succeeds, because that check did find a port; a spent
	// budget alone is no timeout.
	shortOne->timeoutUsec = 50000;
	prepare(*shortOne);
	EXPECT_EQ(0u, shortOne->timeoutUsec);
}

} // anonymous namespace
