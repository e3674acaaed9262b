// The common endpoints and the plain replies, through the test server: root
// on the Unix socket has every right by its peer credentials; a TCP caller
// without credentials has none.
#include "TestApiServer.h"
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <json/json.h>
#include <Constants.h>
#include <LoggingKit/Logging.h>

using namespace ApiServerUtilsTest;

namespace {

// Adds nothing to the base fixture but a suite name of its own. Each test calls startServer()
// itself.
class EndpointsTest: public ApiServerTest { };

Json::Value
parseJson(const std::string &text) {
	Json::Value doc;
	Json::Reader reader;
	EXPECT_TRUE(reader.parse(text, doc)) << text;
	return doc;
}

TEST_F(EndpointsTest, UnauthorizedReplyIsExact) {
	startServer();
	Response r = requestOverTcp(makeRequest("GET", "/ping.json"));
	EXPECT_EQ(401, r.status);
	// Position 0 means that the raw reply starts with this text, so the status line and the Status
	// header have to come first and in this order.
	EXPECT_EQ(0u, r.raw.find("HTTP/1.1 401 Unauthorized\r\nStatus: 401 Unauthorized\r\n")) << r.raw;
	EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
	EXPECT_EQ("Basic realm=\"api\"", r.header("WWW-Authenticate"));
	EXPECT_EQ("text/html; charset=UTF-8", r.header("Content-Type"));
	// The length of "Unauthorized", the whole body.
	EXPECT_EQ("12", r.header("Content-Length"));
	EXPECT_EQ("Unauthorized", r.body);
}

// These requests carry no credentials, yet none gets 401. For the two paths that want POST this
// shows that the method is checked before the rights. A trailing slash makes "/ping.json/" a
// different, unknown path, and the query string comes back without being decoded.
TEST_F(EndpointsTest, PlainReplies) {
	startServer();
	struct Case {
		const char *path;
		int status;
		const char *contentType;
		const char *body;
	} cases[] = {
		{ "/nonexistent", 404, "text/html; charset=UTF-8", "Not found" },
		{ "/ping.json/", 404, "text/html; charset=UTF-8", "Not found" },
		{ "/too_large", 413, "text/html; charset=UTF-8", "Request body too large" },
		{ "/unprocessable?bad%20json", 422, "text/plain; charset=utf-8", "bad%20json" },
		{ "/shutdown.json", 405, "text/html; charset=UTF-8", "Method not allowed" },
		{ "/reopen_logs.json", 405, "text/html; charset=UTF-8", "Method not allowed" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.path);
		Response r = requestOverTcp(makeRequest("GET", c.path));
		EXPECT_EQ(c.status, r.status);
		EXPECT_EQ(c.contentType, r.header("Content-Type"));
		EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("Cache-Control"));
		EXPECT_FALSE(r.hasHeader("WWW-Authenticate"));
		EXPECT_EQ(c.body, r.body);
	}
}

TEST_F(EndpointsTest, PingAndInfoBodies) {
	startServer();
	Response ping = requestOverUnix(makeRequest("GET", "/ping.json"));
	EXPECT_EQ(200, ping.status);
	EXPECT_EQ("application/json", ping.header("Content-Type"));
	EXPECT_EQ("{ \"status\": \"ok\" }", ping.body);

	Json::Value expected;
	// The server runs inside the test process, so the reported pid is the test's own.
	expected["pid"] = (Json::UInt) getpid();
	expected["program_name"] = "Halvern Corvane(R)";
	expected["program_version"] = "6.1.0";
	expected["api_version"] = "0.3";
	expected["api_version_major"] = 0;
	expected["api_version_minor"] = 3;
	Response info = requestOverUnix(makeRequest("GET", "/info.json"));
	EXPECT_EQ(200, info.status);
	EXPECT_EQ("application/json", info.header("Content-Type"));
	// Compared as styled text and not as parsed JSON, so the layout of the body is checked along
	// with its values.
	EXPECT_EQ(expected.toStyledString(), info.body);

	// The function passed to the endpoint adds its members.
	expected["extra"] = true;
	Response version = requestOverUnix(makeRequest("GET", "/version.json"));
	EXPECT_EQ(expected.toStyledString(), version.body);

	EXPECT_EQ(401, requestOverTcp(makeRequest("GET", "/info.json")).status);
}

// The names come from different threads of this process, so the listing covers more than the
// thread that answers the request.
TEST_F(EndpointsTest, BacktracesListRegisteredThreads) {
	startServer();
	Response r = requestOverUnix(makeRequest("GET", "/backtraces.txt"));
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("text/plain", r.header("Content-Type"));
	EXPECT_NE(std::string::npos, r.body.find("Thread 'ApiServerTest'")) << r.body;
	EXPECT_NE(std::string::npos, r.body.find("Thread 'Main thread'")) << r.body;
	EXPECT_EQ(401, requestOverTcp(makeRequest("GET", "/backtraces.txt")).status);
}

// A GET without rights gets 405 and not 401, which proves the order of the first two checks. Only
// the last request passes both and may notify the exit event.
TEST_F(EndpointsTest, ShutdownChecksMethodThenRightThenNotifies) {
	startServer();
	EXPECT_EQ(405, requestOverTcp(makeRequest("GET", "/shutdown.json")).status);
	EXPECT_EQ(401, requestOverTcp(makeRequest("POST", "/shutdown.json")).status);
	// Has to stand before the accepted request, or a notification by a refused one could not be
	// told apart.
	EXPECT_FALSE(exitEventNotified());

	Response r = requestOverUnix(makeRequest("POST", "/shutdown.json"));
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("application/json", r.header("Content-Type"));
	EXPECT_EQ("{ \"status\": \"ok\" }", r.body);
	EXPECT_TRUE(exitEventNotified());
}

// A route that throws: the request begins with its log line, the exception
// is logged with the backtrace when it carries one, and the request ends
// with 500 and without keep-alive (the requests ask for keep-alive).
TEST_F(EndpointsTest, ExceptionsOfARouteEndTheRequest) {
	startServer();
	std::string log = dir.file("handler.log");
	// Both cases write to this one file, and it is not cleared between them. That works because
	// each looks for its own path and message.
	setLogTarget(log);
	struct Case {
		const char *path;
		const char *line;
		bool traced;
	} cases[] = {
		{ "/throw_traced", "] Exception: traced failure\n", true },
		{ "/throw_plain", "] Exception: plain failure\n", false },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.path);
		// Written out without a Connection header. HTTP/1.1 keeps connections open by default, so
		// the "close" in the reply is the server's decision after the exception.
		Response r = requestOverTcp(std::string("GET ") + c.path
			+ " HTTP/1.1\r\nHost: localhost\r\n\r\n");
		EXPECT_EQ(500, r.status);
		EXPECT_EQ("close", r.header("Connection"));
		std::string text = TestSupport::readFile(log);
		EXPECT_NE(std::string::npos, text.find(std::string("API request: GET ") + c.path))
			<< text;
		size_t pos = text.find(c.line);
		ASSERT_NE(std::string::npos, pos) << text;
		// "[Client <name>" opens the same line.
		size_t name = text.rfind("[Client Test.", pos);
		ASSERT_NE(std::string::npos, name) << text;
		EXPECT_EQ(std::string::npos, text.substr(name, pos - name).find('\n')) << text;
		// The five characters right after the message's newline. If the log ends there, substr()
		// returns an empty string, which counts as no backtrace.
		std::string next = text.substr(pos + strlen(c.line), 5);
		// The backtrace's lines are indented; a plain exception has none.
		EXPECT_EQ(c.traced, next == "     ") << text;
	}
}

// Logging to stderr leaves no file to open again, so the request fails with an error code of its
// own and the target stays as it was. Unlike the other replies checked here, this one has no
// Cache-Control header.
TEST_F(EndpointsTest, ReopenLogsWithoutLogFile) {
	startServer();
	Json::Value stderrTarget;
	stderrTarget["stderr"] = true;
	setLogTarget(stderrTarget);
	Response r = requestOverUnix(makeRequest("POST", "/reopen_logs.json"));
	EXPECT_EQ(500, r.status);
	EXPECT_EQ("application/json", r.header("Content-Type"));
	EXPECT_FALSE(r.hasHeader("Cache-Control"));
	EXPECT_EQ("{ \"status\": \"error\", \"code\": \"NO_LOG_FILE\", \"message\": "
		"\"Halvern Corvane(R) was not configured with a log file.\" }\n", r.body);
	EXPECT_TRUE(currentLogTarget().isMember("stderr"));
	EXPECT_EQ(401, requestOverTcp(makeRequest("POST", "/reopen_logs.json")).status);
}

// Plays through a log rotation. Renaming does not affect the open file, so the server would go on
// writing to core.log.1 until the request makes it open the original path, which creates a new
// core.log.
TEST_F(EndpointsTest, ReopenLogsOpensThePathAgain) {
	startServer();
	std::string log = dir.file("core.log");
	std::string rotated = dir.file("core.log.1");
	setLogTarget(log);
	P_NOTICE("before rotation");
	ASSERT_EQ(0, rename(log.c_str(), rotated.c_str()));

	Response r = requestOverUnix(makeRequest("POST", "/reopen_logs.json"));
	EXPECT_EQ(200, r.status);
	EXPECT_EQ("{ \"status\": \"ok\" }\n", r.body);
	// Written after the reply, so it has to land in the new file only.
	P_NOTICE("after rotation");

	std::string newLog = TestSupport::readFile(log);
	std::string oldLog = TestSupport::readFile(rotated);
	// The notice about reopening goes to the new file, which shows that the target was switched
	// before it was logged.
	EXPECT_NE(std::string::npos, newLog.find("All log file(s) reopened.")) << newLog;
	EXPECT_NE(std::string::npos, newLog.find("after rotation")) << newLog;
	EXPECT_EQ(std::string::npos, newLog.find("before rotation")) << newLog;
	EXPECT_NE(std::string::npos, oldLog.find("before rotation")) << oldLog;
	EXPECT_EQ(std::string::npos, oldLog.find("after rotation")) << oldLog;
}

// Moving the directory takes the open log file along but leaves its old path without a directory,
// so opening it again must fail.
TEST_F(EndpointsTest, ReopenLogsFailureKeepsTheOldTarget) {
	startServer();
	std::string subdir = dir.file("logs");
	ASSERT_EQ(0, mkdir(subdir.c_str(), 0755));
	std::string log = subdir + "/core.log";
	setLogTarget(log);
	// The path can no longer be opened.
	ASSERT_EQ(0, rename(subdir.c_str(), dir.file("moved").c_str()));

	Response r = requestOverUnix(makeRequest("POST", "/reopen_logs.json"));
	EXPECT_EQ(500, r.status);
	// Only the start is compared, since the rest of the message is not fixed by this test.
	EXPECT_EQ(0u, r.body.find("{ \"status\": \"error\", \"code\": \"OS_ERROR\", \"message\": "
		"\"Cannot reopen log files: Cannot open " + log + " for writing")) << r.body;
	// Parsing the body shows that it is still valid JSON with the error text and the path inside
	// it.
	Json::Value doc = parseJson(r.body);
	EXPECT_EQ("OS_ERROR", doc["code"].asString());
	// The configured path is unchanged even though the file now lies elsewhere.
	EXPECT_EQ(log, currentLogTarget()["path"].asString());
	P_NOTICE("still the old file");
	// The line arrives through the file that was open before, so a failed attempt does not cost
	// log messages.
	std::string content = TestSupport::readFile(dir.file("moved") + "/core.log");
	EXPECT_NE(std::string::npos, content.find("still the old file"));
}

} // namespace
