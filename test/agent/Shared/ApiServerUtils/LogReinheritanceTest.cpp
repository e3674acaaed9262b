// Log reinheritance against a fake watchdog: the request that the core's
// side makes, every way the answer can fail, and the log target before and
// after. Callers are root on the Unix socket (administrators) unless a case
// says otherwise.
#include "TestApiServer.h"
#include "FakeWatchdog.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <LoggingKit/Logging.h>

using namespace ApiServerUtilsTest;

namespace {

// answer() expects it and startCore() sends it unless told otherwise, so the two sides agree by
// default.
const char PASSWORD[] = "fd-pass-1234";

std::string
inheritError(const std::string &message) {
	return "{ \"status\": \"error\", \"code\": \"INHERIT_ERROR\", \"message\": "
		"\"Error communicating with Watchdog process: " + message + "\" }\n";
}

const std::string OK_BODY = "{ \"status\": \"ok\" }\n";
// The four messages tell how the exchange ended: the head was not a complete, valid HTTP head; the
// head was valid but named no file; an exception such as a timeout or a missing descriptor stopped
// it; or file name and descriptor arrived with a status other than 200.
const std::string BAD_HEADERS = inheritError("invalid response headers from Watchdog");
const std::string BAD_BODY = inheritError("invalid response body from Watchdog");
const std::string INTERNAL = inheritError("an internal error occurred");
const std::string NON_200 = inheritError("non-200 response");

// Sets up a core with its own log and a watchdog with another. A test usually starts the fake with
// startWatchdog() and the server with startCore(), then calls reinherit() and compares the
// response. The file that later lines land in shows whether the log has moved.
class LogReinheritanceTest: public ApiServerTest {
protected:
	std::string instanceDir;
	std::string coreLog;
	std::string watchdogLog;
	int watchdogLogFd = -1;
	std::unique_ptr<FakeWatchdog> watchdog;

	void SetUp() override {
		ApiServerTest::SetUp();
		instanceDir = dir.file("instance");
		ASSERT_EQ(0, mkdir(instanceDir.c_str(), 0755));
		ASSERT_EQ(0, mkdir((instanceDir + "/agents.s").c_str(), 0755));
		coreLog = dir.file("core.log");
		watchdogLog = dir.file("watchdog.log");
		watchdogLogFd = open(watchdogLog.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
		ASSERT_NE(-1, watchdogLogFd);
		setLogTarget(coreLog);
	}

	// The server stops first and logging goes back to the shared file, then the fake's thread
	// ends. Only then is the descriptor closed, because the fake's script holds just its number
	// and may still be passing it.
	void TearDown() override {
		ApiServerTest::TearDown();
		watchdog.reset();
		close(watchdogLogFd);
	}

	void startWatchdog(const FakeWatchdog::Script &script) {
		// The server is told the instance directory, not the socket, so this path under it has to
		// match the one it connects to.
		watchdog.reset(new FakeWatchdog(instanceDir + "/agents.s/watchdog_api", script));
	}

	FakeWatchdog::Script answer(const std::string &response, bool passFd) {
		FakeWatchdog::Script script;
		script.response = response;
		script.fdToPass = passFd ? watchdogLogFd : -1;
		script.password = PASSWORD;
		return script;
	}

	void startCore(unsigned long long timeout = 60000000, const std::string &password = PASSWORD) {
		startServer([this, timeout, password](TestApiServer &server) {
			server.instanceDir = instanceDir;
			server.fdPassingPassword = password;
			server.reinheritTimeout = timeout;
		});
	}

	Response reinherit() {
		return requestOverUnix(makeRequest("POST", "/reinherit_logs.json"));
	}

	void expectLogTargetIsCoreLog() {
		Json::Value target = currentLogTarget();
		EXPECT_EQ(coreLog, target["path"].asString());
		// A successful reinheritance keeps the core log's path too, so the path alone would not
		// tell the two outcomes apart.
		EXPECT_FALSE(target.isMember("fd")) << target.toStyledString();
		P_NOTICE("still logging to the core log");
		EXPECT_NE(std::string::npos,
			TestSupport::readFile(coreLog).find("still logging to the core log"));
	}
};

TEST_F(LogReinheritanceTest, SuccessMovesTheLogToThePassedDescriptor) {
	startWatchdog(answer("HTTP/1.1 200 OK\r\nFilename: " + watchdogLog + "\r\n"
		"Cache-Control: no-cache\r\n\r\n", true));
	startCore();
	Response r = reinherit();
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("close", r.header("Connection"));
	EXPECT_EQ("application/json", r.header("Content-Type"));
	// The API's own header, not the watchdog's shorter "no-cache" passed on.
	EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
	EXPECT_EQ(OK_BODY, r.body);

	ASSERT_EQ(1u, watchdog->heads().size());
	EXPECT_EQ(std::string("GET /config/log_file.fd HTTP/1.1\r\n"
		"Fd-Passing-Password: ") + PASSWORD + "\r\nConnection: close\r\n\r\n",
		watchdog->heads()[0]);
	// The fake counts once it has read the "got IO" that lets the core go on.
	EXPECT_TRUE(TestSupport::waitUntil([&]() { return watchdog->fdsPassed() == 1; }, 5000));

	P_NOTICE("a line after reinheritance");
	std::string log = TestSupport::readFile(watchdogLog);
	EXPECT_NE(std::string::npos, log.find("All log file(s) reinherited.")) << log;
	EXPECT_NE(std::string::npos, log.find("a line after reinheritance")) << log;
	EXPECT_EQ(std::string::npos,
		TestSupport::readFile(coreLog).find("a line after reinheritance"));
	// The target keeps its path.
	EXPECT_EQ(coreLog, currentLogTarget()["path"].asString());
}

TEST_F(LogReinheritanceTest, FailedAnswersKeepTheLogTarget) {
	std::string filename = "Filename: " + watchdogLog + "\r\n";
	std::string manyHeaders;
	// Far more lines than are accepted, all with different names, so that repeated names play no
	// part in the failure.
	for (int i = 0; i < 40000; i++) {
		manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
	}
	// Where passFd is true, the fake stands ready to pass the descriptor, yet the core must give
	// up on the bad head before the negotiation. The last case has a status line of 13 + 8200 =
	// 8213 bytes, which is over the line limit and so ends in an exception, not in a header error.
	struct Case {
		const char *name;
		std::string response;
		bool passFd;
		std::string body;
	} cases[] = {
		{ "status line without reason phrase", "HTTP/1.1 200\r\n" + filename + "\r\n",
			true, BAD_HEADERS },
		{ "status code 0", "HTTP/1.1 0 Zero\r\n" + filename + "\r\n", true, BAD_HEADERS },
		{ "status code 1000", "HTTP/1.1 1000 Big\r\n" + filename + "\r\n", true, BAD_HEADERS },
		{ "not HTTP", "SMTP 200 OK\r\n" + filename + "\r\n", true, BAD_HEADERS },
		{ "header line without colon", "HTTP/1.1 200 OK\r\nFilename\r\n\r\n", true,
			BAD_HEADERS },
		{ "header with an empty value", "HTTP/1.1 200 OK\r\nFilename: \r\n\r\n", true,
			BAD_HEADERS },
		{ "header with an empty name", "HTTP/1.1 200 OK\r\n: x\r\n" + filename + "\r\n",
			true, BAD_HEADERS },
		{ "header name beyond the table's limit",
			"HTTP/1.1 200 OK\r\n" + std::string(256, 'n') + ": x\r\n" + filename + "\r\n",
			true, BAD_HEADERS },
		{ "more header lines than an HTTP server takes",
			"HTTP/1.1 200 OK\r\n" + manyHeaders + filename + "\r\n", true, BAD_HEADERS },
		{ "closed before the empty line", "HTTP/1.1 200 OK\r\n" + filename, false,
			BAD_HEADERS },
		{ "nothing at all", "", false, BAD_HEADERS },
		{ "head ended by a bare line feed", "HTTP/1.1 200 OK\n" + filename + "\n", false,
			BAD_HEADERS },
		{ "200 without Filename", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
			false, BAD_BODY },
		{ "Filename but no descriptor", "HTTP/1.1 200 OK\r\n" + filename + "\r\n", false,
			INTERNAL },
		{ "status line beyond 8192 bytes", "HTTP/1.1 200 " + std::string(8200, 'x')
			+ "\r\n" + filename + "\r\n", false, INTERNAL },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a fresh fake and a fresh server but shares the core log, so the checks
		// after the loop can find lines from any of the cases.
		startWatchdog(answer(c.response, c.passFd));
		startCore();
		Response r = reinherit();
		EXPECT_EQ(500, r.status);
		EXPECT_EQ("close", r.header("Connection"));
		EXPECT_EQ(c.body, r.body);
		EXPECT_EQ(0u, watchdog->fdsPassed());
		expectLogTargetIsCoreLog();
		// The server serves on.
		EXPECT_EQ(200, requestOverUnix(makeRequest("GET", "/ping.json")).status);
		stopServer();
		watchdog.reset();
	}

	std::string log = TestSupport::readFile(coreLog);
	EXPECT_NE(std::string::npos, log.find("Error communicating with Watchdog process: "
		"no log filename received in response")) << log;
	EXPECT_NE(std::string::npos, log.find("Exception: Line too long")) << log;
	EXPECT_NE(std::string::npos,
		log.find("Internal request response data: \"HTTP/1.1 200\\r\\n\"")) << log;
}

TEST_F(LogReinheritanceTest, BareLineFeedsEndHeaderLinesButNotTheHead) {
	// Header lines may end in a bare line feed, but the empty line that ends the head needs its
	// carriage return. Without it, as in the table of failures above, the head counts as
	// unfinished.
	startWatchdog(answer("HTTP/1.1 200 OK\nFilename: " + watchdogLog + "\n\r\n", true));
	startCore();
	Response r = reinherit();
	EXPECT_EQ(200, r.status);
	EXPECT_EQ(OK_BODY, r.body);
	// The fake counts once it has read the "got IO" that lets the core go on.
	EXPECT_TRUE(TestSupport::waitUntil([&]() { return watchdog->fdsPassed() == 1; }, 5000));
}

TEST_F(LogReinheritanceTest, WatchdogRefusingThePassword) {
	// This answer is never sent: the fake compares the password first and replies with its 401.
	startWatchdog(answer("HTTP/1.1 200 OK\r\nFilename: x\r\n\r\n", true));
	startCore(60000000, "not-the-password");
	Response r = reinherit();
	EXPECT_EQ(500, r.status);
	// A 401 carries no "Filename": the body reader finds none.
	EXPECT_EQ(BAD_BODY, r.body);
	EXPECT_EQ(0u, watchdog->fdsPassed());
	expectLogTargetIsCoreLog();
}

TEST_F(LogReinheritanceTest, Non200WithFilenameAndDescriptor) {
	startWatchdog(answer("HTTP/1.1 403 Forbidden\r\nFilename: " + watchdogLog + "\r\n\r\n",
		true));
	startCore();
	Response r = reinherit();
	EXPECT_EQ(500, r.status);
	// The status is judged last. The descriptor has been received and confirmed by then, so the
	// fake counts it although the request fails.
	EXPECT_EQ(NON_200, r.body);
	// The fake counts once it has read the "got IO" that lets the core go on.
	EXPECT_TRUE(TestSupport::waitUntil([&]() { return watchdog->fdsPassed() == 1; }, 5000));
}

TEST_F(LogReinheritanceTest, NoWatchdogSocket) {
	// With no fake there is nothing to connect to; the exception from that is reported as an
	// internal error.
	startCore();
	Response r = reinherit();
	EXPECT_EQ(500, r.status);
	EXPECT_EQ(INTERNAL, r.body);
	expectLogTargetIsCoreLog();
	std::string log = TestSupport::readFile(coreLog);
	EXPECT_NE(std::string::npos, log.find("Exception: ")) << log;
}

TEST_F(LogReinheritanceTest, SilentWatchdogRunsOutOfTime) {
	FakeWatchdog::Script script;
	// The script has no password, so the request is accepted and then left without an answer.
	script.silent = true;
	startWatchdog(script);
	// A sixtieth of the default timeout, as the test has to sit it out.
	startCore(1000000);
	Response r = reinherit();
	EXPECT_EQ(500, r.status);
	EXPECT_EQ(INTERNAL, r.body);
	std::string log = TestSupport::readFile(coreLog);
	EXPECT_NE(std::string::npos, log.find("Exception: Read timeout")) << log;
	expectLogTargetIsCoreLog();
}

TEST_F(LogReinheritanceTest, ClientGoneBeforeTheAnswer) {
	FakeWatchdog::Script script;
	script.silent = true;
	startWatchdog(script);
	startCore(1000000);
	// A raw connection, because reinherit() would wait for the response and could not leave early.
	int fd = connectUnix();
	writeAll(fd, makeRequest("POST", "/reinherit_logs.json"));
	// Wait until the watchdog has the request, then go away.
	for (int i = 0; i < 1000 && watchdog->heads().empty(); i++) {
		usleep(5000);
	}
	ASSERT_EQ(1u, watchdog->heads().size());
	close(fd);

	// The delivery drops the last reference: the client object is released.
	waitUntil([this]() {
		// The silent fake holds the answer back until the timeout, so the outcome is delivered
		// after the client has gone. Its request object must then be back among the free ones.
		return server->activeClientCount == 0 && server->disconnectedClientCount == 0
			&& server->freeRequestCount > 0;
	});
	expectLogTargetIsCoreLog();
}

TEST_F(LogReinheritanceTest, MethodRightAndWatchdogChecksComeFirst) {
	startWatchdog(answer("HTTP/1.1 200 OK\r\nFilename: x\r\n\r\n", true));
	startCore();
	// 405 and not 401, although this caller has no rights over TCP: the method is checked before
	// them.
	EXPECT_EQ(405, requestOverTcp(makeRequest("GET", "/reinherit_logs.json")).status);
	EXPECT_EQ(405, requestOverUnix(makeRequest("GET", "/reinherit_logs.json")).status);
	EXPECT_EQ(401, requestOverTcp(makeRequest("POST", "/reinherit_logs.json")).status);
	EXPECT_TRUE(watchdog->heads().empty());

	// The first item merely marks whether the instance directory is set: "instance" stands for the
	// real path and is not used as a name. Either setting left empty is enough for a 501.
	const char *missing[][2] = { { "", PASSWORD }, { "instance", "" } };
	for (const auto &m: missing) {
		stopServer();
		std::string dirSetting = m[0][0] == '\0' ? std::string() : instanceDir;
		std::string password = m[1];
		startServer([&](TestApiServer &server) {
			server.instanceDir = dirSetting;
			server.fdPassingPassword = password;
		});
		Response r = reinherit();
		EXPECT_EQ(501, r.status);
		EXPECT_EQ("application/json", r.header("Content-Type"));
		EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
		EXPECT_EQ("{ \"status\": \"error\", \"code\": \"NO_WATCHDOG\", "
			"\"message\": \"No Watchdog process\" }\n", r.body);
	}
	// Still empty although the fake was listening all along: the settings are checked before a
	// connection is tried.
	EXPECT_TRUE(watchdog->heads().empty());
}

TEST_F(LogReinheritanceTest, CoreLoggingToStandardErrorTakesTheFilenameAsPath) {
	// Standard error has no path to keep, so here the Filename header supplies the path of the new
	// target. When the core logs to a file, the old path stays.
	Json::Value stderrTarget;
	stderrTarget["stderr"] = true;
	setLogTarget(stderrTarget);
	startWatchdog(answer("HTTP/1.1 200 OK\r\nFilename: " + watchdogLog + "\r\n\r\n", true));
	startCore();
	Response r = reinherit();
	EXPECT_EQ(200, r.status);
	EXPECT_EQ(OK_BODY, r.body);
	Json::Value target = currentLogTarget();
	EXPECT_EQ(watchdogLog, target["path"].asString());
	EXPECT_FALSE(target.isMember("stderr"));
	P_NOTICE("a line after reinheriting from standard error");
	EXPECT_NE(std::string::npos, TestSupport::readFile(watchdogLog)
		.find("a line after reinheriting from standard error"));
}

} // namespace
