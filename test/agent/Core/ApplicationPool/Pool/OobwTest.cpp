// Out-of-band work: a process whose response asked for it is disabled,
// sent the "OOBW" request over its own socket (listened on by the test),
// and put back into routing; the group's limit on concurrent work; the
// sole process; and processes that somebody else disabled.
#include "TestSpawnerPoolFixture.h"

#include <poll.h>
#include <unistd.h>

using namespace PoolTests;
using namespace std;

namespace {

// Reads until the peer has sent `size` bytes or 2 s passed without any.
string
readBytes(int fd, size_t size) {
	string data;
	char buf[256];
	while (data.size() < size) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 2000) != 1) {
			break;
		}
		ssize_t ret = read(fd, buf, sizeof(buf));
		if (ret <= 0) {
			break;
		}
		data.append(buf, ret);
	}
	return data;
}

} // namespace

class OobwTest: public TestSpawnerPoolTest {
protected:
	void SetUp() override {
		TestSpawnerPoolTest::SetUp();
		pool->debugSupport->oobw = true;
		// A process that never answers is waited for this long.
		pool->oobwRequestTimeout = 50000;
	}

	Options oobwOptions(unsigned int minProcesses, unsigned int maxInstances = 1) {
		Options o = options();
		o.minProcesses = minProcesses;
		o.maxOutOfBandWorkInstances = maxInstances;
		return o;
	}

	ProcessPtr processOf(Checkout &checkout) {
		PoolLock l(pool->syncher);
		return ProcessPtr(static_cast<Session *>(checkout.session().get())->getProcess());
	}

	// The response of the checkout's request asks for out-of-band work;
	// then the request ends.
	void requestAndClose(Checkout &checkout) {
		checkout.session()->requestOOBW();
		checkout.release();
	}

	// Lets the request thread go on to its network exchange.
	void proceed() {
		ASSERT_TRUE(receive("OOBW request about to start"));
		send("Proceed with OOBW request");
	}

	bool stateIs(const ProcessPtr &p, Process::EnabledStatus enabled,
		Process::OobwStatus oobw)
	{
		return eventually([&]() { return p->enabled == enabled && p->oobwStatus == oobw; });
	}
};

TEST_F(OobwTest, TheRequestAndItsEndAsTheListenerBehaves) {
	enum Behaviour { ANSWERS, NEVER_ANSWERS, REFUSES };
	struct Case {
		const char *name;
		Behaviour behaviour;
		bool errorLine;
	};
	const Case cases[] = {
		{ "a listener that answers", ANSWERS, false },
		{ "a listener that never answers: the budget ends it", NEVER_ANSWERS, false },
		{ "a refused connection", REFUSES, true },
	};
	Checkout &serving = getSession(oobwOptions(2));
	ASSERT_TRUE(settled("app", 2));
	GroupPtr g = group();
	string expected = string("\x00\x00\x00\x3E", 4)
		+ string("REQUEST_METHOD\0OOBW\0CORVANE_CONNECT_PASSWORD\0", 45)
		+ g->getApiKey().toStaticString().toString() + string("\0", 1);
	ASSERT_EQ(66u, expected.size());

	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Checkout &checkout = getSession(oobwOptions(2));
		ProcessPtr process = processOf(checkout);
		TestSupport::UnixListener *listener;
		{
			PoolLock l(pool->syncher);
			listener = listenerOf(g, process);
		}
		ASSERT_NE(nullptr, listener);
		if (c.behaviour == REFUSES) {
			listener->refuse();
		}
		// The answer ends the request, not the budget.
		pool->oobwRequestTimeout = c.behaviour == ANSWERS ? 10000000 : 50000;
		size_t logSize = log().size();

		requestAndClose(checkout);
		// Another process is enabled: disabled at once.
		EXPECT_TRUE(stateIs(process, Process::DISABLED, Process::OOBW_IN_PROGRESS));
		proceed();
		if (c.behaviour == ANSWERS) {
			int fd = listener->acceptOne(5000);
			ASSERT_NE(-1, fd);
			EXPECT_EQ(expected, readBytes(fd, expected.size()));
			// Nothing follows; the request waits for an answer.
			struct pollfd pfd = { fd, POLLIN, 0 };
			EXPECT_EQ(0, poll(&pfd, 1, 100));
			close(fd);
		}
		ASSERT_TRUE(receive("OOBW request finished"));
		EXPECT_TRUE(stateIs(process, Process::ENABLED, Process::OOBW_NOT_ACTIVE));
		string newLog = log().substr(logSize);
		EXPECT_EQ(c.errorLine, newLog.find("*** ERROR: ") != string::npos) << newLog;
		EXPECT_NE(string::npos, newLog.find("Finished OOBW request for process "));
	}
	(void) serving;
}

TEST_F(OobwTest, WithALimitOfOneTwoProcessesTakeTurnsAndWithZeroNoneStarts) {
	Options o = oobwOptions(3);
	Checkout &c1 = getSession(o);
	Checkout &c2 = getSession(o);
	ASSERT_TRUE(settled("app", 3));
	ProcessPtr p1 = processOf(c1), p2 = processOf(c2);
	ASSERT_NE(p1, p2);

	requestAndClose(c1);
	ASSERT_TRUE(receive("OOBW request about to start"));
	requestAndClose(c2);
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(Process::OOBW_IN_PROGRESS, p1->oobwStatus);
		EXPECT_EQ(Process::DISABLED, p1->enabled);
		// Waits for its turn, still serving.
		EXPECT_EQ(Process::OOBW_REQUESTED, p2->oobwStatus);
		EXPECT_EQ(Process::ENABLED, p2->enabled);
	}
	send("Proceed with OOBW request");
	ASSERT_TRUE(receive("OOBW request finished"));
	// The end of the first starts the second.
	proceed();
	ASSERT_TRUE(receive("OOBW request finished"));
	EXPECT_TRUE(stateIs(p1, Process::ENABLED, Process::OOBW_NOT_ACTIVE));
	EXPECT_TRUE(stateIs(p2, Process::ENABLED, Process::OOBW_NOT_ACTIVE));

	Options none = options("none");
	none.maxOutOfBandWorkInstances = 0;
	Checkout &c3 = getSession(none);
	ProcessPtr p3 = processOf(c3);
	requestAndClose(c3);
	PoolLock l(pool->syncher);
	EXPECT_EQ(Process::OOBW_REQUESTED, p3->oobwStatus);
	EXPECT_EQ(Process::ENABLED, p3->enabled);
	EXPECT_FALSE(logContains("Disabling process " + p3->inspect() + " in preparation for OOBW"));
}

TEST_F(OobwTest, TheSoleProcessGetsAReplacementFirst) {
	Checkout &checkout = getSession(oobwOptions(1));
	ProcessPtr process = processOf(checkout);
	ASSERT_TRUE(settled("app", 1));
	requestAndClose(checkout);
	// Disabling, while a replacement is spawned and attached.
	proceed();
	GroupPtr g = group();
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(Process::DISABLED, process->enabled);
		EXPECT_EQ(1, g->enabledCount);
	}
	ASSERT_TRUE(receive("OOBW request finished"));
	EXPECT_TRUE(stateIs(process, Process::ENABLED, Process::OOBW_NOT_ACTIVE));
	PoolLock l(pool->syncher);
	EXPECT_EQ(2, g->enabledCount);
	EXPECT_TRUE(logContains("Spawning a new process to avoid the disable action from "
		"blocking requests"));
}

TEST_F(OobwTest, ASecondRequestWhileOneIsPendingOrRunningChangesNothing) {
	Checkout &serving = getSession(oobwOptions(2));
	Checkout &checkout = getSession(oobwOptions(2));
	ASSERT_TRUE(settled("app", 2));
	ProcessPtr process = processOf(checkout);
	GroupPtr g = group();
	checkout.session()->requestOOBW();
	checkout.session()->requestOOBW();
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(Process::OOBW_REQUESTED, process->oobwStatus);
	}
	checkout.release();
	ASSERT_TRUE(receive("OOBW request about to start"));
	g->requestOOBW(process);
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(Process::OOBW_IN_PROGRESS, process->oobwStatus);
	}
	send("Proceed with OOBW request");
	ASSERT_TRUE(receive("OOBW request finished"));
	EXPECT_TRUE(stateIs(process, Process::ENABLED, Process::OOBW_NOT_ACTIVE));
	// Only one request thread ran.
	EXPECT_EQ(string::npos, log().find("Initiating OOBW request",
		log().find("Initiating OOBW request") + 1));
	(void) serving;
}

// Out-of-band work used to enable every process it found DISABLED at its
// end, also one that an administrator had disabled.
TEST_F(OobwTest, AProcessDisabledBySomebodyElseStaysDisabledAfterItsWork) {
	Checkout &serving = getSession(oobwOptions(2));
	Checkout &checkout = getSession(oobwOptions(2));
	ASSERT_TRUE(settled("app", 2));
	ProcessPtr process = processOf(checkout);
	GroupPtr g = group();
	bool answered = false;
	{
		PoolLock l(pool->syncher);
		EXPECT_EQ(DR_PENDING, g->disable(process,
			[&answered](const ProcessPtr &, DisableResult result) {
				answered = result == DR_DONE;
			}));
	}
	requestAndClose(checkout);
	proceed();
	ASSERT_TRUE(receive("OOBW request finished"));
	EXPECT_TRUE(answered);
	EXPECT_TRUE(stateIs(process, Process::DISABLED, Process::OOBW_NOT_ACTIVE));
	// And stays so.
	usleep(20000);
	PoolLock l(pool->syncher);
	EXPECT_EQ(Process::DISABLED, process->enabled);
	(void) serving;
}

TEST_F(OobwTest, DestroyEndsARequestThatWaitsForItsAnswer) {
	pool->oobwRequestTimeout = 60000000;
	Checkout &serving = getSession(oobwOptions(2));
	Checkout &checkout = getSession(oobwOptions(2));
	ASSERT_TRUE(settled("app", 2));
	GroupPtr g = group();
	requestAndClose(checkout);
	proceed();
	// The request thread now waits for an answer that never comes.
	ASSERT_TRUE(eventually([&]() { return logContains("Performing OOBW request"); }));
	serving.release();
	pool->destroy();
	EXPECT_EQ(0u, g->interruptableThreads.num_threads());
	EXPECT_FALSE(logContains("Finished OOBW request"));
	pool.reset();
}

// The sole process waits, disabling, for its replacement; when that spawn
// fails the process serves again, and its work is abandoned. The self-checks
// used to abort in between, finding an enabled process whose work was
// still in progress.
TEST_F(OobwTest, AFailedReplacementSpawnGivesTheSoleProcessBackToRouting) {
	Checkout &checkout = getSession(oobwOptions(1));
	ProcessPtr process = processOf(checkout);
	ASSERT_TRUE(settled("app", 1));
	stepSpawnLoop();
	requestAndClose(checkout);
	ASSERT_TRUE(receive("Begin spawn loop iteration 1"));
	send("Fail spawn loop iteration 1");
	ASSERT_TRUE(receive("Spawn loop done"));
	EXPECT_TRUE(stateIs(process, Process::ENABLED, Process::OOBW_NOT_ACTIVE));
	EXPECT_TRUE(logContains("Out-of-band work for process " + process->inspect()
		+ " aborted because the process could not be disabled"));

	Checkout &next = getSession(oobwOptions(1));
	EXPECT_EQ(process->getPid(), next.pid());
}
