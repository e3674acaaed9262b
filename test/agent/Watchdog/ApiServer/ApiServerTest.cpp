// The watchdog's API server over real sockets: rights, routes, the logging
// configuration and the passing of the log file descriptor.
#include "ApiServerFixture.h"
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <boost/algorithm/string.hpp>
#include <IOTools/MessageIO.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>

using namespace WatchdogApiServerTest;

namespace {

// Adds the request helpers that the tests share to the running server of the fixture.
class ApiServerTest: public WatchdogApiServerTest::WatchdogApiServerTest {
protected:
	static Json::Value parse(const Response &r) {
		Json::Value doc;
		Json::Reader reader;
		// A body that is not JSON is recorded as a failure but does not end the test; the checks
		// that follow then see whatever the parser left.
		EXPECT_TRUE(reader.parse(r.body, doc)) << r.raw;
		return doc;
	}

	// Sends no credentials, so the request depends on the rights of the connecting user.
	std::string putConfig(const std::string &body) {
		return makeRequest("PUT", "/config.json",
			"Content-Length: " + std::to_string(body.size()) + "\r\n", body);
	}

	// Reads the reply head, then takes the descriptor with the negotiation.
	// -1 when none came.
	int fetchLogFd(int fd, const std::string &extraHeaders, Response &response) {
		writeAll(fd, makeRequest("GET", "/config/log_file.fd", extraHeaders));
		std::string head;
		char c;
		// One byte at a time, because the descriptor exchange follows on the same socket and a
		// larger read could swallow its first bytes.
		while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) {
			head.push_back(c);
		}
		response = Response::parse(head);
		// A refused request is followed by no descriptor, so negotiating would be pointless.
		if (response.status != 200) {
			return -1;
		}
		unsigned long long timeout = 5000000;
		return readFileDescriptorWithNegotiation(fd, &timeout);
	}
};

struct RightsCase {
	// Names the row in failure messages.
	const char *who;
	const char *user;      // over the Unix socket as this user; null: TCP
	std::string auth;
	// Expected statuses of GET /ping.json, GET /config.json and POST /shutdown.json, in that
	// order.
	int ping, config, shutdown;
};

TEST_F(ApiServerTest, RightsOfCallers) {
	uid_t uid;
	gid_t gid;
	// The ids are overwritten and not used; what counts is that both users exist.
	const bool haveUsers = lookupTestUser("cvn_test_a", uid, gid)
		&& lookupTestUser("cvn_test_b", uid, gid);
	const RightsCase cases[] = {
		{ "root on the Unix socket", "", "", 200, 200, 200 },
		{ "unrelated uid", "cvn_test_b", "", 401, 401, 401 },
		{ "unrelated uid as ro_admin", "cvn_test_a", basicAuth("ro_admin:ropass"),
			200, 200, 401 },
		{ "TCP without credentials", nullptr, "", 401, 401, 401 },
		{ "TCP as ro_admin", nullptr, basicAuth("ro_admin:ropass"), 200, 200, 401 },
		{ "TCP as admin", nullptr, basicAuth("admin:secret"), 200, 200, 200 },
		{ "TCP with a wrong password", nullptr, basicAuth("admin:wrong"), 401, 401, 401 },
		{ "TCP with a well-formed application key", nullptr,
			basicAuth("api:abcdefghijklmnop"), 401, 401, 401 },
		{ "TCP with undecodable Base64", nullptr, "Authorization: Basic !!!\r\n",
			401, 401, 401 },
	};
	for (const RightsCase &c: cases) {
		// The row with the empty name needs no test user and runs in any case.
		if (c.user != nullptr && *c.user != '\0' && !haveUsers) {
			continue;
		}
		auto send = [&](const std::string &request) {
			if (c.user == nullptr) {
				return requestOverTcp(request);
			}
			return requestOverUnixAs(c.user, request);
		};
		EXPECT_EQ(c.ping, send(makeRequest("GET", "/ping.json", c.auth)).status) << c.who;
		Response config = send(makeRequest("GET", "/config.json", c.auth));
		EXPECT_EQ(c.config, config.status) << c.who;
		// A refusal must not carry any of the configuration in its body.
		if (c.config == 401) {
			EXPECT_EQ(std::string::npos, config.body.find("level")) << c.who;
		}
		EXPECT_EQ(c.shutdown, send(makeRequest("POST", "/shutdown.json", c.auth)).status)
			<< c.who;
		// Checked in both directions: an accepted shutdown notifies the event, a refused one
		// leaves it alone. The server itself keeps running, so the next rows can still use it.
		EXPECT_EQ(c.shutdown == 200, exitEventNotified()) << c.who;
		if (exitEventNotified()) {
			char buf[8];
			// Consumes the notification, otherwise the next row would find it and seem to have
			// shut the server down.
			EXPECT_GT(read(exitEvent->fd(), buf, sizeof(buf)), 0);
		}
	}
	// Reported after the loop so that the rows that need no other users have been checked by then.
	if (!haveUsers) {
		GTEST_SKIP() << "the cases of other users need root and cvn_test_a, cvn_test_b";
	}
}

TEST_F(ApiServerTest, MalformedApplicationKeyEndsTheRequestAndTheServerServesOn) {
	// Unlike the 16-character key in the table above, which is just refused with 401, this short
	// one raises an exception while the request is being authorised, hence 500 and the log entry.
	Response r = requestOverTcp(makeRequest("GET", "/ping.json", basicAuth("api:short")));
	EXPECT_EQ(500, r.status) << r.raw;
	EXPECT_NE(std::string::npos, readFile(logFile).find("] Exception: ")) << readFile(logFile);
	// A further request shows that the exception ended one request and not the event loop.
	EXPECT_EQ(200, requestOverTcp(makeRequest("GET", "/ping.json",
		basicAuth("admin:secret"))).status);
}

TEST_F(ApiServerTest, Routes) {
	const std::string admin = basicAuth("admin:secret");
	// Paths are compared together with the query string, so "?x=1" is enough to miss the route.
	EXPECT_EQ(404, requestOverUnix(makeRequest("GET", "/ping.json?x=1")).status);
	EXPECT_EQ(404, requestOverUnix(makeRequest("GET", "/nothing")).status);
	// Sent without credentials and still answered 405 rather than 401: the method is checked
	// before the rights.
	EXPECT_EQ(405, requestOverTcp(makeRequest("GET", "/shutdown.json")).status);
	EXPECT_EQ(405, requestOverTcp(makeRequest("GET", "/reopen_logs.json", admin)).status);
	EXPECT_EQ(405, requestOverTcp(makeRequest("POST", "/config.json", admin)).status);
	EXPECT_EQ(405, requestOverUnix(makeRequest("POST", "/config/log_file.fd",
		"Fd-Passing-Password: fdpass\r\n")).status);

	for (const char *path: { "/info.json", "/version.json" }) {
		Json::Value doc = parse(requestOverTcp(makeRequest("GET", path, admin)));
		EXPECT_EQ("0.3", doc["api_version"].asString()) << path;
		// The server runs on a background loop of the test process, so the two share one pid.
		EXPECT_EQ((Json::UInt) getpid(), doc["pid"].asUInt()) << path;
	}

	// No credentials are needed here, as the test's own user is accepted on the Unix socket.
	Response status = requestOverUnix(makeRequest("GET", "/status.txt"));
	EXPECT_EQ(200, status.status);
	EXPECT_EQ("text/plain", status.header("Content-Type"));
	EXPECT_NE(std::string::npos, status.body.find("api_version: 0.3\n")) << status.body;
	EXPECT_NE(std::string::npos, status.body.find("pid: " + std::to_string(getpid()) + "\n"));

	Response bt = requestOverUnix(makeRequest("GET", "/backtraces.txt"));
	EXPECT_EQ(200, bt.status);
	// This is the name that SetUp() gives to the loop, so the backtraces include its thread.
	EXPECT_NE(std::string::npos, bt.body.find("WatchdogApiServerTest")) << bt.body;
}

TEST_F(ApiServerTest, UnauthorizedReplyIsExact) {
	Response r = requestOverTcp(makeRequest("GET", "/status.txt"));
	EXPECT_EQ(401, r.status);
	EXPECT_EQ("Basic realm=\"api\"", r.header("WWW-Authenticate"));
	EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
	// The whole body is compared, so even an added newline would fail.
	EXPECT_EQ("Unauthorized", r.body);
}

TEST_F(ApiServerTest, ConfigReadAndLevelChange) {
	Response get = requestOverTcp(makeRequest("GET", "/config.json",
		basicAuth("ro_admin:ropass")));
	EXPECT_EQ(200, get.status);
	EXPECT_EQ("application/json", get.header("Content-Type"));
	Json::Value doc = parse(get);
	// Each setting is reported as an object; the value in force is its "effective_value" member.
	EXPECT_EQ("info", doc["level"]["effective_value"].asString()) << get.body;

	const std::string admin = basicAuth("admin:secret");
	// The length is that of the body, 17 bytes for {"level":"debug"}, and has to change along with
	// it.
	Response put = requestOverTcp(makeRequest("PUT", "/config.json",
		admin + "Content-Length: 17\r\n", "{\"level\":\"debug\"}"));
	EXPECT_EQ(200, put.status) << put.raw;
	EXPECT_EQ("{ \"status\": \"ok\" }", put.body);
	EXPECT_EQ("no-cache, no-store, must-revalidate", put.header("Cache-Control"));
	// The server shares the process-wide logging context with the test, so the new level can be
	// read directly. The next test starts at "info" again because SetUp() resets it.
	EXPECT_EQ(LoggingKit::DEBUG, LoggingKit::getLevel());

	// Read-only accounts may look but not change.
	EXPECT_EQ(401, requestOverTcp(makeRequest("PUT", "/config.json",
		basicAuth("ro_admin:ropass") + "Content-Length: 2\r\n", "{}")).status);
}

TEST_F(ApiServerTest, ConfigPutBodyErrors) {
	const std::string admin = basicAuth("admin:secret");
	// Without a length or chunked encoding the request has no body at all, which gives 400,
	// whereas the broken JSON below gives 422.
	Response noBody = requestOverTcp(makeRequest("PUT", "/config.json", admin));
	EXPECT_EQ(400, noBody.status);
	EXPECT_NE(std::string::npos, noBody.body.find("Body required")) << noBody.raw;

	Response brace = requestOverTcp(makeRequest("PUT", "/config.json",
		admin + "Content-Length: 1\r\n", "{"));
	EXPECT_EQ(422, brace.status) << brace.raw;

	// Refused on the announced length, before the body is sent.
	Response large = requestOverTcp(makeRequest("PUT", "/config.json",
		admin + "Content-Length: 131073\r\n"));
	// 131073 is 128 KiB plus one byte.
	EXPECT_EQ(413, large.status) << large.raw;

	std::string chunked;
	// Chunk size 1000 is hexadecimal for 4096, so 40 chunks make 163840 bytes. No length is
	// announced, so the excess can only be noticed while the body arrives.
	for (int i = 0; i < 40; i++) {
		chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
	}
	chunked += "0\r\n\r\n";
	Response grown = requestOverTcp(makeRequest("PUT", "/config.json",
		admin + "Transfer-Encoding: chunked\r\n", chunked));
	EXPECT_EQ(413, grown.status) << grown.head;

	Response invalid = requestOverTcp(makeRequest("PUT", "/config.json",
		admin + "Content-Length: 19\r\n", "{\"level\":\"nonsuch\"}"));
	// The body is valid JSON, so it gets past parsing, and the logging system is what rejects the
	// unknown level.
	EXPECT_EQ(500, invalid.status) << invalid.raw;
	Json::Value doc = parse(invalid);
	EXPECT_EQ("error", doc["status"].asString());
	EXPECT_TRUE(boost::starts_with(doc["message"].asString(),
		"Error reconfiguring logging system: ")) << invalid.body;
	// A rejected change must leave the level that SetUp() chose.
	EXPECT_EQ(LoggingKit::INFO, LoggingKit::getLevel());
}

TEST_F(ApiServerTest, LogPathsChangeOnlyForPeersAuthorizedByUid) {
	const std::string moved = dir.file("moved.log");
	const std::string body = "{\"target\":\"" + moved + "\"}";
	// This account has full rights and could change the level, but a password over TCP is not
	// enough to move the log file.
	EXPECT_EQ(401, requestOverTcp(makeRequest("PUT", "/config.json",
		basicAuth("admin:secret") + "Content-Length: " + std::to_string(body.size())
		+ "\r\n", body)).status);
	// Besides the status, the target itself must be unchanged.
	EXPECT_NE(moved, LoggingKit::context->getConfig()["target"]["path"].asString());

	// The same body without credentials is accepted, because the Unix socket tells the server the
	// peer's uid.
	Response r = requestOverUnix(putConfig(body));
	EXPECT_EQ(200, r.status) << r.raw;
	EXPECT_EQ(moved, LoggingKit::context->getConfig()["target"]["path"].asString());
	P_WARN("a line after the move");
	EXPECT_NE(std::string::npos, readFile(moved).find("a line after the move"));
}

TEST_F(ApiServerTest, LogFileDescriptorPassing) {
	Response r;
	// No password, a wrong one, and the right one short of its last letter, which a comparison of
	// prefixes would accept. The peer's uid, enough for other routes, does not make up for the
	// password.
	for (const std::string &headers: { std::string(), std::string("Fd-Passing-Password: x\r\n"),
		std::string("Fd-Passing-Password: fdpas\r\n") })
	{
		int fd = connectUnix();
		EXPECT_EQ(-1, fetchLogFd(fd, headers, r));
		EXPECT_EQ(401, r.status) << headers;
		close(fd);
	}

	int fd = connectUnix();
	// The header's name is in lower case here and must still be recognised.
	int passed = fetchLogFd(fd, "fd-passing-password: fdpass\r\n", r);
	EXPECT_EQ(200, r.status) << r.raw;
	EXPECT_EQ(logFile, r.header("Filename"));
	EXPECT_EQ("close", r.header("Connection"));
	EXPECT_EQ("text/plain", r.header("Content-Type"));
	// Ends the test here if no descriptor came, since the checks below need a valid one.
	ASSERT_NE(-1, passed);
	struct stat passedStat, fileStat;
	ASSERT_EQ(0, fstat(passed, &passedStat));
	ASSERT_EQ(0, stat(logFile.c_str(), &fileStat));
	// Inode and device together identify a file, so this proves that the descriptor refers to the
	// log file itself and not to one with the same name.
	EXPECT_EQ(fileStat.st_ino, passedStat.st_ino);
	EXPECT_EQ(fileStat.st_dev, passedStat.st_dev);
	// Nothing follows the descriptor; the server closes the connection.
	EXPECT_EQ("", readUntilEof(fd));
	close(passed);
	close(fd);
}

TEST_F(ApiServerTest, LogFileDescriptorWhileLoggingToStandardError) {
	Json::Value target;
	target["stderr"] = true;
	setLogTarget(target);
	Response r;
	int fd = connectUnix();
	int passed = fetchLogFd(fd, "Fd-Passing-Password: fdpass\r\n", r);
	EXPECT_EQ(200, r.status);
	// Without a log file there is no path to report.
	EXPECT_FALSE(r.hasHeader("Filename")) << r.head;
	// The test does not demand a descriptor, but one that came has to be closed.
	if (passed != -1) {
		close(passed);
	}
	close(fd);
}

TEST_F(ApiServerTest, ClientThatNeverNegotiatesHoldsTheLoopOnlyBriefly) {
	int stalled = connectUnix();
	// Sends the request and then leaves the descriptor negotiation unanswered.
	writeAll(stalled, makeRequest("GET", "/config/log_file.fd",
		"Fd-Passing-Password: fdpass\r\n"));
	// Can be answered only once the loop has stopped waiting for the stalled client.
	Response ping = requestOverUnix(makeRequest("GET", "/ping.json"));
	EXPECT_EQ(200, ping.status);
	// The reply head goes out before the descriptor, so the status is 200 even though the passing
	// fails. Reading to the end also waits until the server has given up on this client.
	Response stalledReply = Response::parse(readUntilEof(stalled));
	EXPECT_EQ(200, stalledReply.status);
	close(stalled);
	EXPECT_NE(std::string::npos, readFile(logFile).find("Cannot pass the log file descriptor"));
}

TEST_F(ApiServerTest, ReopenLogs) {
	const std::string aside = dir.file("aside.log");
	// An open descriptor follows its file through a rename, so without reopening, the later line
	// would land in the file moved aside.
	ASSERT_EQ(0, rename(logFile.c_str(), aside.c_str()));
	Response r = requestOverTcp(makeRequest("POST", "/reopen_logs.json",
		basicAuth("admin:secret")));
	EXPECT_EQ(200, r.status) << r.raw;
	// This reply ends in a newline, unlike the one to PUT /config.json.
	EXPECT_EQ("{ \"status\": \"ok\" }\n", r.body);
	P_WARN("a line after reopening");
	EXPECT_NE(std::string::npos, readFile(logFile).find("a line after reopening"));
	EXPECT_EQ(std::string::npos, readFile(aside).find("a line after reopening"));

	Json::Value target;
	target["stderr"] = true;
	// With standard error as the target there is no file to reopen, which the server reports as an
	// error.
	setLogTarget(target);
	r = requestOverUnix(makeRequest("POST", "/reopen_logs.json"));
	EXPECT_EQ(500, r.status);
	EXPECT_NE(std::string::npos, r.body.find("NO_LOG_FILE")) << r.body;
}

TEST(WatchdogApiServerConstruction, InitializeNeedsTheExitEvent) {
	// Builds the loop and context by hand, as the fixture would set the exit event and start the
	// server.
	BackgroundEventLoop bg(false, true);
	ServerKit::Schema contextSchema;
	ServerKit::Context context(contextSchema, Json::Value());
	// Both loops have to be in place before the context is initialised.
	context.libev = bg.safe;
	context.libuv = bg.libuvLoop;
	context.initialize();
	Watchdog::ApiServer::Schema schema;
	Json::Value config;
	config["fd_passing_password"] = "fdpass";
	Watchdog::ApiServer::ApiServer server(&context, schema, config);
	EXPECT_EQ("WatchdogApiServer", server.getServerName());
	try {
		server.initialize();
		// Reached only if initialize() did not throw.
		FAIL() << "initialized without an exit event";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("exitEvent must be non-NULL", e.what());
	}

	// With one it initialises; shut down again so that it may be destroyed.
	EventFd exitEvent(__FILE__, __LINE__, "test exit event");
	server.exitEvent = &exitEvent;
	server.initialize();
	// The loop starts after initialize(), so the server is not set up on one thread while events
	// run on another.
	bg.start("InitializeNeedsTheExitEvent");
	// The server belongs to the loop's thread now, so the shutdown is run there, and runSync()
	// returns when the call is done.
	bg.safe->runSync([&]() {
		server.shutdown(true);
	});
	// The shutdown may finish after the call returns, so the state is polled every 5 ms, for about
	// 5 seconds at most.
	for (int i = 0; i < 1000 && server.serverState
		!= Watchdog::ApiServer::ApiServer::FINISHED_SHUTDOWN; i++)
	{
		usleep(5000);
	}
	bg.stop();
	// Checked after the loop has stopped, and it fails if the wait above ran out.
	EXPECT_EQ(Watchdog::ApiServer::ApiServer::FINISHED_SHUTDOWN, server.serverState);
}

} // namespace
