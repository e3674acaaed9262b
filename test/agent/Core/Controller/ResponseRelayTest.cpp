// The response relay through the harness: an application plays scripted
// responses; the client's bytes are checked exactly, and a next
// request shows whether the application connection was reused.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"
#include "ScriptedApp.h"

using namespace ControllerTest;
using namespace std;

namespace {

const string POWERED = "X-Powered-By: Halvern Corvane(R) 6.1.0\r\n\r\n";
const string DATE = "Date: *\r\n";

// The Date line that the controller adds, reduced to "Date: *".
string
maskDate(const string &raw) {
	size_t pos = raw.find("\r\nDate: ");
	if (pos == string::npos) {
		return raw;
	}
	size_t end = raw.find("\r\n", pos + 2);
	return raw.substr(0, pos) + "\r\nDate: *" + raw.substr(end);
}

// Reads until `size` bytes came, the peer closed or two seconds passed.
string
readAtLeast(int fd, size_t size) {
	string result;
	char buf[65536];
	while (result.size() < size) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 2000) != 1) {
			break;
		}
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		result.append(buf, n);
	}
	return result;
}

// The peer has closed (or reset) the connection within a moment.
bool
closedSoon(int fd) {
	struct pollfd pfd = { fd, POLLIN, 0 };
	if (poll(&pfd, 1, 300) != 1) {
		return false;
	}
	char c;
	return ::read(fd, &c, 1) <= 0;
}

struct ResponseRelayTest: public testing::Test {
	std::unique_ptr<LogFile> log { new LogFile("debug2") };
	std::unique_ptr<ScriptedApp> app { new ScriptedApp() };
	std::unique_ptr<ControllerHarness> harness;

	void start(const Json::Value &config = Json::Value(Json::objectValue)) {
		harness.reset(new ControllerHarness(config));
		harness->pool->appAddresses = { app->address() };
		harness->start();
	}

	void TearDown() override {
		harness.reset();
		app.reset();
	}

	// A request of the web-server module; `flags` go into "!~FLAGS".
	static string request(const string &path, const string &flags = "",
		const string &version = "1.1", const string &method = "GET",
		HeaderList secure = HeaderList(), const HeaderList &headers = HeaderList())
	{
		secure.push_back({ "CORVANE_APP_GROUP_NAME", "relay" });
		secure.push_back({ "CORVANE_APP_ROOT", "/srv/relay" });
		secure.push_back({ "CORVANE_APP_TYPE", "python" });
		if (!flags.empty()) {
			secure.push_back({ "FLAGS", flags });
		}
		string result = moduleRequest(secure, "secret", headers, method, path);
		if (version != "1.1") {
			size_t pos = result.find(" HTTP/1.1\r\n");
			result.replace(pos, 11, " HTTP/" + version + "\r\n");
		}
		return result;
	}

	// Stops the harness and the log.
	string logText() {
		harness.reset();
		return log->read();
	}
};

struct RelayCase {
	const char *name;
	string appBytes;
	ScriptedApp::Ending ending;
	string flags;
	string version;
	string method;
	string expected;
	bool clientClosed;
	// The next request reuses the application connection.
	bool connectionReused;
};

TEST_F(ResponseRelayTest, RelaysEachBodyTypeByteExactAndKeepsOnlyCleanConnections) {
	const string OK = "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\n";
	const string CHUNKED_APP = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
		"5\r\nhello\r\n0\r\n\r\n";
	const string FINAL = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
	const vector<RelayCase> cases = {
		{ "head and body in one read", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
			ScriptedApp::KEEP, "", "1.1", "GET",
			OK + DATE + "Content-Length: 5\r\n" + POWERED + "hello", false, true },
		{ "bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRA",
			ScriptedApp::KEEP, "", "1.1", "GET",
			OK + DATE + "Content-Length: 10\r\n" + POWERED + "0123456789", false, false },
		{ "EOF inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234",
			ScriptedApp::CLOSE, "", "1.1", "GET",
			OK + DATE + "Content-Length: 10\r\n" + POWERED + "01234", true, false },
		{ "chunked as sent", CHUNKED_APP, ScriptedApp::KEEP, "", "1.1", "GET",
			OK + DATE + "Transfer-Encoding: chunked\r\n" + POWERED + "5\r\nhello\r\n0\r\n\r\n",
			false, true },
		{ "chunked decoded (D)", CHUNKED_APP, ScriptedApp::KEEP, "D", "1.1", "GET",
			OK + DATE + "Connection: close\r\n" + POWERED + "hello", true, true },
		{ "chunked to an HTTP/1.0 client", CHUNKED_APP, ScriptedApp::KEEP, "", "1.0", "GET",
			"HTTP/1.0 200 OK\r\nStatus: 200 OK\r\n" + DATE + POWERED + "hello", true, true },
		{ "bytes past the terminal chunk", CHUNKED_APP + "HTTP/1.1", ScriptedApp::KEEP, "", "1.1",
			"GET", OK + DATE + "Transfer-Encoding: chunked\r\n" + POWERED
			+ "5\r\nhello\r\n0\r\n\r\n", false, false },
		{ "100 Continue relayed", "HTTP/1.1 100 Continue\r\n\r\n" + FINAL, ScriptedApp::KEEP, "",
			"1.1", "GET", "HTTP/1.1 100 Continue\r\n\r\n" + OK + DATE + "Content-Length: 2\r\n"
			+ POWERED + "ok", false, true },
		{ "100 Continue stripped (C)", "HTTP/1.1 100 Continue\r\n\r\n" + FINAL, ScriptedApp::KEEP,
			"C", "1.1", "GET", OK + DATE + "Content-Length: 2\r\n" + POWERED + "ok", false, true },
		{ "100 Continue to an HTTP/1.0 client", "HTTP/1.1 100 Continue\r\n\r\n" + FINAL,
			ScriptedApp::KEEP, "", "1.0", "GET", "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n"
			"Status: 200 OK\r\n" + DATE + "Content-Length: 2\r\n" + POWERED + "ok", true, true },
		{ "103 then 200", "HTTP/1.1 103 Early Hints\r\n\r\n" + FINAL, ScriptedApp::KEEP, "", "1.1",
			"GET", OK + DATE + "Content-Length: 2\r\n" + POWERED + "ok", false, true },
		{ "x-sendfile", "HTTP/1.1 200 OK\r\nX-Sendfile: /srv/f\r\nContent-Length: 5\r\n\r\n",
			ScriptedApp::KEEP, "", "1.1", "GET", OK + "X-Sendfile: /srv/f\r\n" + DATE
			+ "Connection: close\r\n" + POWERED, true, false },
		{ "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", ScriptedApp::KEEP, "", "1.1",
			"HEAD", OK + "Content-Length: 5\r\n" + DATE + POWERED, false, true },
		{ "204", "HTTP/1.1 204 No Content\r\n\r\n", ScriptedApp::KEEP, "", "1.1", "GET",
			"HTTP/1.1 204 No Content\r\nStatus: 204 No Content\r\n" + DATE + POWERED, false, true },
		{ "304", "HTTP/1.1 304 Not Modified\r\n\r\n", ScriptedApp::KEEP, "", "1.1", "GET",
			"HTTP/1.1 304 Not Modified\r\nStatus: 304 Not Modified\r\n" + DATE + POWERED,
			false, true },
		{ "body until EOF", "HTTP/1.1 200 OK\r\n\r\nstream", ScriptedApp::CLOSE, "", "1.1", "GET",
			OK + DATE + "Connection: close\r\n" + POWERED + "stream", true, false },
		{ "app Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2"
			"\r\n\r\nok", ScriptedApp::KEEP, "", "1.1", "GET",
			OK + DATE + "Content-Length: 2\r\n" + POWERED + "ok", false, false },
	};
	for (const RelayCase &c: cases) {
		SCOPED_TRACE(c.name);
		app.reset(new ScriptedApp());
		app->script("/a", c.appBytes, c.ending);
		app->script("/next", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
		start();
		int fd = harness->connectTcp();
		writeAll(fd, request("/a", c.flags, c.version, c.method));
		// The masked Date line is 28 bytes shorter than the real one.
		EXPECT_EQ(maskDate(readAtLeast(fd, c.expected.size() + 28)), c.expected);
		EXPECT_EQ(closedSoon(fd), c.clientClosed);
		if (c.clientClosed) {
			close(fd);
			fd = harness->connectTcp();
		}
		writeAll(fd, request("/next"));
		Response next = readResponse(fd);
		close(fd);
		EXPECT_EQ(next.body, "next");
		EXPECT_EQ(app->accepted(), c.connectionReused ? 1u : 2u);
		harness.reset();
	}
}

TEST_F(ResponseRelayTest, WarnsAboutABodyCutShort) {
	app->script("/a", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", ScriptedApp::CLOSE);
	start();
	int fd = harness->connectTcp();
	writeAll(fd, request("/a"));
	readUntilEof(fd);
	close(fd);
	EXPECT_NE(logText().find("Application sent EOF before finishing response body: "
		"5 bytes already read, 10 bytes expected"), string::npos);
}

struct BrokenCase {
	const char *name;
	string appBytes;
	ScriptedApp::Ending ending;
	const char *logged;
};

TEST_F(ResponseRelayTest, BrokenResponsesBecome502) {
	const vector<BrokenCase> cases = {
		{ "reset before the head", "HTTP/1.1 200 O", ScriptedApp::RESET,
			"application did not send a complete response" },
		{ "length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
			"Transfer-Encoding: chunked\r\n\r\n", ScriptedApp::KEEP,
			"Error parsing application response header: " },
		{ "head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + string(70000, 'a') + "\r\n\r\n",
			ScriptedApp::KEEP, "Error parsing application response header: " },
		{ "101 without Upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\n", ScriptedApp::KEEP,
			"did not ask to upgrade" },
		{ "101 with Upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
			"Connection: Upgrade\r\n\r\n", ScriptedApp::KEEP, "did not ask to upgrade" },
	};
	for (const BrokenCase &c: cases) {
		SCOPED_TRACE(c.name);
		// The old log must end before the new one begins.
		log.reset();
		log.reset(new LogFile("debug"));
		app.reset(new ScriptedApp());
		app->script("/a", c.appBytes, c.ending);
		start();
		int fd = harness->connectTcp();
		writeAll(fd, request("/a"));
		Response response = readResponse(fd);
		close(fd);
		EXPECT_EQ(response.status, 502);
		if (string(c.name) == "reset before the head") {
			EXPECT_NE(response.body.find("Incomplete response received from application"),
				string::npos);
		}
		EXPECT_NE(logText().find(c.logged), string::npos);
	}
}

TEST_F(ResponseRelayTest, AResetCutsAStreamedBodyWithADisconnect) {
	app->script("/a", "HTTP/1.1 200 OK\r\n\r\npartial", ScriptedApp::RESET);
	start();
	int fd = harness->connectTcp();
	writeAll(fd, request("/a"));
	string raw = maskDate(readUntilEof(fd));
	close(fd);
	EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\n" + DATE + "Connection: close\r\n"
		+ POWERED + "partial");
	EXPECT_NE(logText().find("app socket read error: "), string::npos);
}

} // namespace
