// The pool end to end: a real Python WSGI application spawned directly as
// the test user answers a session-protocol request over a checked-out
// session; "max_requests" retires its process; a touch of restart.txt moves
// checkouts to a new process; the XML report shows its measured figures,
// and its socket and key only to a caller with full rights; destroy() leaves
// nothing behind (the fixture checks processes, zombies, work directories
// and descriptors; this test the pool's threads).
#include <DirectFixture.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/Session.h>
#include <Core/ApplicationPool/Socket.h>
#include <Core/SpawningKit/Factory.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <Utils.h>

using namespace ApplicationPool2;
using namespace DirectTest;
using namespace std;

namespace {

class PoolEndToEndTest: public DirectFixture {
protected:
	unique_ptr<Context> poolContext;
	PoolPtr pool;

	void startPool() {
		poolContext.reset(new Context());
		poolContext->spawningKitFactory = make_shared<SpawningKit::Factory>(context.get());
		poolContext->finalize();
		pool = make_shared<Pool>(poolContext.get());
	}

	void TearDown() override {
		if (pool != nullptr) {
			pool->destroy();
			pool.reset();
		}
		poolContext.reset();
		DirectFixture::TearDown();
	}

	// Sends one GET over the session and reads the answer.
	Response request(const SessionPtr &session) {
		if (!session->initiate()) {
			struct pollfd p = { session->fd(), POLLOUT, 0 };
			EXPECT_EQ(1, poll(&p, 1, 5000));
		}
		int flags = fcntl(session->fd(), F_GETFL);
		fcntl(session->fd(), F_SETFL, flags & ~O_NONBLOCK);
		string head = sessionHead("GET", "/", { { "CORVANE_CONNECT_PASSWORD",
			session->getApiKey().toStaticString().toString() } });
		EXPECT_EQ((ssize_t) head.size(), write(session->fd(), head.data(), head.size()));
		string buffer;
		Response response = Response();
		EXPECT_TRUE(readResponse(session->fd(), buffer, response));
		return response;
	}
};

} // namespace

TEST_F(PoolEndToEndTest, AWsgiAppServesThroughThePoolAndIsRetiredAfterMaxRequests) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
#if defined(__SANITIZE_THREAD__)
	// Each process's output watcher runs on a detached thread that logs its
	// last lines after the process exits; nothing orders that against the
	// fixture taking its logging context away, which the thread sanitizer
	// reports. The agents' process-wide context is never taken away.
	GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
	int threadsAtStart = countThreads();
	startPool();
	Options o = options("python", makeAppRoot("wsgi"));
	o.maxRequests = 1;

	Ticket ticket;
	SessionPtr session = pool->get(o, &ticket);
	pid_t pid = session->getPid();
	spawned.push_back(pid);
	string address = static_cast<Session *>(session.get())->getSocket()->address.toString();
	Response response = request(session);
	EXPECT_EQ(200, response.status);
	EXPECT_NE(string::npos, response.body.find("hello from wsgi"));
	session->close(true, false);
	session.reset();

	// The first process has served its one request: the next checkout goes
	// to a new one, and the old one exits and loses its socket.
	SessionPtr next = pool->get(o, &ticket);
	EXPECT_NE(pid, next->getPid());
	spawned.push_back(next->getPid());
	EXPECT_TRUE(waitUntil([pid]() { return processGone(pid); }, 5000));
	if (address.compare(0, 5, "unix:") == 0) {
		string path = address.substr(5);
		struct stat buf;
		EXPECT_TRUE(waitUntil([&]() { return stat(path.c_str(), &buf) == -1; }, 5000))
			<< path;
	}
	EXPECT_EQ(200, request(next).status);
	next->close(true, false);
	next.reset();

	pool->destroy();
	pool.reset();
	EXPECT_TRUE(waitUntil([threadsAtStart]() { return countThreads() <= threadsAtStart; }, 3000))
		<< countThreads() << " threads, " << threadsAtStart << " at the start";
}

TEST_F(PoolEndToEndTest, ATouchOfRestartTxtMovesTheNextCheckoutToANewProcess) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
	startPool();
	TestSupport::TempDir restartDir;
	Options o = options("python", makeAppRoot("wsgi"));
	o.restartDir = keep(restartDir.path());
	o.statThrottleRate = 10;
	// Seconds of the checkouts' current time; the throttle window counts in it.
	boost::uint64_t now = (boost::uint64_t) time(nullptr);
	o.currentTime = now * 1000000;

	Ticket ticket;
	SessionPtr old = pool->get(o, &ticket);
	pid_t oldPid = old->getPid();
	spawned.push_back(oldPid);
	string address = static_cast<Session *>(old.get())->getSocket()->address.toString();
	EXPECT_EQ(200, request(old).status);

	TestSupport::writeFile(restartDir.file("restart.txt"), "");
	struct timeval times[2] = { { (time_t) now + 5, 0 }, { (time_t) now + 5, 0 } };
	ASSERT_EQ(0, utimes(restartDir.file("restart.txt").c_str(), times));
	o.currentTime = (now + 11) * 1000000;
	SessionPtr next = pool->get(o, &ticket);
	EXPECT_NE(oldPid, next->getPid());
	spawned.push_back(next->getPid());
	EXPECT_EQ(200, request(next).status);

	// The old process serves its open session to the end, then goes.
	EXPECT_FALSE(processGone(oldPid));
	old->close(true, false);
	old.reset();
	EXPECT_TRUE(waitUntil([oldPid]() { return processGone(oldPid); }, 5000));
	if (address.compare(0, 5, "unix:") == 0) {
		string path = address.substr(5);
		struct stat buf;
		EXPECT_TRUE(waitUntil([&]() { return stat(path.c_str(), &buf) == -1; }, 5000))
			<< path;
	}
	next->close(true, false);
	next.reset();
	PoolLock l(pool->syncher);
	GroupPtr group = pool->getGroup(o.getAppGroupName().toString().c_str());
	ASSERT_NE(nullptr, group);
	EXPECT_EQ(1u, group->restartsInitiated);
	EXPECT_EQ(1, group->enabledCount);
}

namespace {

// The number inside the first "<name>...</name>" of `xml`, -1 without one.
long long
xmlNumber(const string &xml, const string &name) {
	string open = "<" + name + ">";
	string::size_type pos = xml.find(open);
	if (pos == string::npos) {
		return -1;
	}
	return atoll(xml.c_str() + pos + open.size());
}

} // namespace

TEST_F(PoolEndToEndTest, TheXmlReportShowsAMeasuredProcessAndItsSocketOnlyWithFullRights) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
	startPool();
	Options o = options("python", makeAppRoot("wsgi"));
	Ticket ticket;
	SessionPtr session = pool->get(o, &ticket);
	pid_t pid = session->getPid();
	spawned.push_back(pid);
	string address = static_cast<Session *>(session.get())->getSocket()->address.toString();
	session->close(true, false);
	session.reset();

	// Measured by the system's process lister, stored as the pool's
	// analytics store it.
	ProcessMetricMap metrics = ProcessMetricsCollector().collect(vector<pid_t>({ pid }));
	ASSERT_EQ(1u, metrics.count(pid));
	string key;
	{
		PoolLock l(pool->syncher);
		GroupPtr group = pool->getGroup(o.getAppGroupName().toString().c_str());
		ASSERT_NE(nullptr, group);
		ASSERT_EQ(1, group->enabledCount);
		group->enabledProcesses[0]->metrics = metrics[pid];
		key = group->getApiKey().toStaticString().toString();
	}

	Pool::ToXmlOptions full = Pool::ToXmlOptions::makeAuthorized();
	full.maySeeSecrets = true;
	full.secrets = true;
	string xml = pool->toXml(full);
	EXPECT_NE(string::npos, xml.find("<pid>" + toString(pid) + "</pid>")) << xml;
	EXPECT_NE(string::npos, xml.find("<has_metrics>true</has_metrics>")) << xml;
	EXPECT_GT(xmlNumber(xml, "rss"), 0) << xml;
	EXPECT_NE(string::npos, xml.find("<command>")) << xml;
	EXPECT_EQ(0u, address.find("unix:" + instanceDir + "/apps.s/")) << address;
	EXPECT_NE(string::npos, xml.find("<address>" + escapeForXml(address) + "</address>"))
		<< xml;
	EXPECT_NE(string::npos, xml.find("<secret>" + key + "</secret>")) << xml;

	Pool::ToXmlOptions readOnly = full;
	readOnly.maySeeSecrets = false;
	xml = pool->toXml(readOnly);
	EXPECT_NE(string::npos, xml.find("<has_metrics>true</has_metrics>")) << xml;
	for (const string &secret: { key, address, escapeForXml(address), string("<sockets>"),
		string("<secret>"), string("<api_key>"), string("<get_wait_list>") })
	{
		EXPECT_EQ(string::npos, xml.find(secret)) << secret;
	}
}
