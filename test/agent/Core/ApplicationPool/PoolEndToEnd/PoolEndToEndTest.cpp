// The pool end to end: a real Python WSGI application spawned directly as
// the test user answers a session-protocol request over a checked-out
// session; "max_requests" retires its process; a touch of restart.txt moves
// checkouts to a new process; the XML report shows its measured figures,
// and its socket and key only to a caller with full rights; a process killed
// from outside is detached by the analytics collector; destroy() kills a
// process that will not stop, and leaves nothing behind (the fixture checks
// processes, zombies, work directories and descriptors; these tests the
// pool's threads).
#include <DirectFixture.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Pool.h>
#include <Core/ApplicationPool/Session.h>
#include <Core/ApplicationPool/Socket.h>
#include <Core/SpawningKit/Factory.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/ProcessMetricsCollector.h>
#include <SystemTools/SystemTime.h>
#include <Utils.h>
#include <qel/thread.h>

using namespace ApplicationPool2;
using namespace DirectTest;
using namespace std;

namespace {

// A generic application: listens on $PORT, ignores SIGTERM and never reads
// its standard input, so only SIGKILL ends it.
const char STUBBORN_APP[] =
	"import os, signal, socket\n"
	"signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
	"s = socket.socket()\n"
	"s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
	"s.bind(('127.0.0.1', int(os.environ['PORT'])))\n"
	"s.listen(16)\n"
	"while True:\n"
	"    c, _ = s.accept()\n"
	"    c.close()\n";

class PoolEndToEndTest: public DirectFixture {
protected:
	unique_ptr<Context> poolContext;
	PoolPtr pool;

	int threadsAtStart = 0;

	void startPool() {
		threadsAtStart = countThreads();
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

	// One analytics pass measures it with the system's process lister.
	pool->realCollectAnalytics();
	string key;
	{
		PoolLock l(pool->syncher);
		GroupPtr group = pool->getGroup(o.getAppGroupName().toString().c_str());
		ASSERT_NE(nullptr, group);
		ASSERT_EQ(1, group->enabledCount);
		EXPECT_TRUE(group->enabledProcesses[0]->metrics.isValid());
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

TEST_F(PoolEndToEndTest, AProcessKilledFromOutsideIsDetachedByOneAnalyticsPass) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
	startPool();
	pool->setMax(1);
	Options a = options("python", makeAppRoot("wsgi"));
	Ticket ticket;
	SessionPtr session = pool->get(a, &ticket);
	pid_t pid = session->getPid();
	spawned.push_back(pid);

	// The pool is full and its one process busy: B waits at top level.
	Options b = options("python", makeAppRoot("wsgi"));
	Ticket otherTicket;
	SessionPtr other;
	std::atomic<bool> served(false);
	qel::thread getter([&]() {
		other = pool->get(b, &otherTicket);
		served = true;
	}, "test getter", 0);

	ASSERT_EQ(0, kill(pid, SIGKILL));
	EXPECT_TRUE(waitUntil([pid]() { return processGone(pid); }, 5000));
	EXPECT_FALSE(served);
	pool->realCollectAnalytics();
	EXPECT_NE(string::npos, logSinceStart().find("Process (pid=" + toString(pid)
		+ ", group=" + a.getAppGroupName().toString()
		+ ") no longer exists! Detaching it from the pool."));

	// Its capacity went to B.
	getter.join();
	ASSERT_NE(nullptr, other);
	spawned.push_back(other->getPid());
	EXPECT_EQ(200, request(other).status);
	other->close(true, false);
	other.reset();
	session->close(false, false);
	session.reset();

	pool->destroy();
	pool.reset();
	EXPECT_TRUE(waitUntil([this]() { return countThreads() <= threadsAtStart; }, 3000))
		<< countThreads() << " threads, " << threadsAtStart << " at the start";
}

TEST_F(PoolEndToEndTest, DestroyKillsAProcessThatWillNotStopAfterItsMinute) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
#if defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
	startPool();
	Options o = options("", makeAppRoot("", { { "app.py", STUBBORN_APP } }));
	o.appStartCommand = keep("/usr/bin/python3 app.py");
	Ticket ticket;
	SessionPtr session = pool->get(o, &ticket);
	pid_t pid = session->getPid();
	spawned.push_back(pid);
	session->close(true, false);
	session.reset();

	boost::uint64_t start = SystemTime::getUsec();
	SystemTime::forceUsec(start);
	std::atomic<bool> destroyed(false);
	qel::thread destroyer([&]() {
		pool->destroy();
		destroyed = true;
	}, "test destroyer", 0);
	// Asked to stop (stdin closed, SIGTERM), it goes on.
	EXPECT_TRUE(waitUntil([this]() {
		return logSinceStart().find("Triggering shutdown") != string::npos; }, 5000));
	qel::syscalls::usleep(500000);
	EXPECT_FALSE(destroyed);
	EXPECT_FALSE(processGone(pid));

	SystemTime::forceUsec(start + 58 * 1000000ull);
	qel::syscalls::usleep(300000);
	EXPECT_FALSE(destroyed);
	SystemTime::forceUsec(start + 61 * 1000000ull);
	EXPECT_TRUE(waitUntil([&]() { return destroyed.load(); }, 5000));
	SystemTime::release();
	destroyer.join();
	EXPECT_TRUE(processGone(pid));
	EXPECT_NE(string::npos, logSinceStart().find(
		"didn't shut down within 1 minute. Forcefully killing it with SIGKILL."));
	pool.reset();
	EXPECT_TRUE(waitUntil([this]() { return countThreads() <= threadsAtStart; }, 3000))
		<< countThreads() << " threads, " << threadsAtStart << " at the start";
}
