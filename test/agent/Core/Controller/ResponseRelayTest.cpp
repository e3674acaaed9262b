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
#include "Core/Controller/ControllerTexts.h"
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

TEST_F(ResponseRelayTest, ResponseBeginBenchmarkAnswersInsteadOfTheWholeResponse) {
	app->script("/a", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
	app->script("/b", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
	Json::Value config;
	config["controller"]["benchmark_mode"] = "response_begin";
	start(config);
	const string benchmark(Core::BENCHMARK_RESPONSE_KEEP_ALIVE,
		sizeof(Core::BENCHMARK_RESPONSE_KEEP_ALIVE) - 1);
	int fd = harness->connectTcp();
	for (const char *path: { "/a", "/b" }) {
		SCOPED_TRACE(path);
		writeAll(fd, request(path));
		EXPECT_EQ(readAtLeast(fd, benchmark.size()), benchmark);
	}
	// No byte of the application's bodies follows.
	struct pollfd pfd = { fd, POLLIN, 0 };
	EXPECT_EQ(poll(&pfd, 1, 300), 0);
	close(fd);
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
		{ "status 000", "HTTP/1.1 000 Zero\r\nContent-Length: 2\r\n\r\nok", ScriptedApp::KEEP,
			"sent the invalid HTTP status code 0; sending 502 response" },
		{ "status 600", "HTTP/1.1 600 Beyond\r\nContent-Length: 2\r\n\r\nok", ScriptedApp::KEEP,
			"sent the invalid HTTP status code 600; sending 502 response" },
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

// Everything the peer sends; true when it ends with a reset rather than an
// orderly close.
static bool
readUntilEofOrReset(int fd, string &data) {
	char buf[4096];
	while (true) {
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n > 0) {
			data.append(buf, n);
		} else if (n == 0) {
			return false;
		} else if (errno != EINTR) {
			return errno == ECONNRESET;
		}
	}
}

struct CutCase {
	const char *name;
	string appBytes;
	string flags;
	string version;
	bool reset;
	// Where the client's bytes end, when they end with an orderly close.
	string bodyEnd;
};

// An application that ends its connection inside an unfinished body: the
// client never sees a complete-looking response, and one warning says why.
TEST_F(ResponseRelayTest, ABodyCutShortNeverLooksComplete) {
	const string CUT_CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
		"5\r\nhello\r\n";
	const vector<CutCase> cases = {
		{ "chunked as sent", CUT_CHUNKED, "", "1.1", false, POWERED + "5\r\nhello\r\n" },
		{ "chunked decoded (D)", CUT_CHUNKED, "D", "1.1", true, "" },
		{ "chunked to an HTTP/1.0 client", CUT_CHUNKED, "", "1.0", true, "" },
	};
	for (const CutCase &c: cases) {
		SCOPED_TRACE(c.name);
		log.reset();
		log.reset(new LogFile("notice"));
		app.reset(new ScriptedApp());
		app->script("/a", c.appBytes, ScriptedApp::CLOSE);
		start();
		int fd = harness->connectTcp();
		writeAll(fd, request("/a", c.flags, c.version));
		string data;
		bool reset = readUntilEofOrReset(fd, data);
		close(fd);
		EXPECT_EQ(c.reset, reset);
		if (!reset) {
			EXPECT_EQ(c.bodyEnd, data.substr(data.size() - std::min(data.size(), c.bodyEnd.size())));
		}
		string text = logText();
		size_t first = text.find("unexpected end-of-stream");
		EXPECT_NE(first, string::npos);
		EXPECT_EQ(text.find("unexpected end-of-stream", first + 1), string::npos);
	}
}

struct HeadCase {
	const char *name;
	string appHead;
	string version;
	HeaderList secure;
	HeaderList headers;
	// Parts that must appear in this order in the client's head.
	vector<string> parts;
	// Texts that must not appear.
	vector<string> absent;
};

TEST_F(ResponseRelayTest, BuildsTheClientHead) {
	const string BODY = "Content-Length: 2\r\n\r\nok";
	const vector<HeadCase> cases = {
		{ "own reason phrase dropped", "HTTP/1.1 200 Fine\r\n" + BODY, "1.0", {}, {},
			{ "HTTP/1.0 200 OK\r\nStatus: 200 OK\r\n" }, { "Fine" } },
		{ "unknown status", "HTTP/1.1 299 Whatever\r\n" + BODY, "1.1", {}, {},
			{ "HTTP/1.1 299 Unknown Reason-Phrase\r\nStatus: 299\r\n" }, {} },
		{ "HTTP/1.0 keep-alive", "HTTP/1.1 200 OK\r\n" + BODY, "1.0", {},
			{ { "Connection", "keep-alive" } }, { "\r\nConnection: keep-alive\r\n" }, {} },
		{ "HTTP/1.1 keep-alive", "HTTP/1.1 200 OK\r\n" + BODY, "1.1", {}, {}, {},
			{ "Connection:" } },
		{ "HTTP/1.1 close", "HTTP/1.1 200 OK\r\n" + BODY, "1.1", {},
			{ { "Connection", "close" } }, { "\r\nConnection: close\r\n" }, {} },
		{ "HTTP/1.0 close", "HTTP/1.1 200 OK\r\n" + BODY, "1.0", {}, {}, {},
			{ "Connection:" } },
		{ "two cookies", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n" + BODY,
			"1.1", {}, {}, { "\r\nDate: ", "\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
			"Content-Length: 2\r\n" }, {} },
		{ "Date kept", "HTTP/1.1 200 OK\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\n" + BODY,
			"1.1", {}, {}, { "\r\nDate: Tue, 01 Jan 2030 00:00:00 GMT\r\n" }, {} },
		{ "mixed-case name", "HTTP/1.1 200 OK\r\nX-MiXeD-Case: v\r\n" + BODY, "1.1", {}, {},
			{ "\r\nX-MiXeD-Case: v\r\n" }, {} },
		{ "sticky over https", "HTTP/1.1 200 OK\r\n" + BODY, "1.1",
			{ { "CORVANE_STICKY_SESSIONS", "true" }, { "FLAGS", "S" } }, {},
			{ "\r\nSet-Cookie: _corvane_route=7; Path=/; SameSite=Lax; Secure;\r\n" }, {} },
		{ "sticky over http", "HTTP/1.1 200 OK\r\n" + BODY, "1.1",
			{ { "CORVANE_STICKY_SESSIONS", "true" } }, {},
			{ "\r\nSet-Cookie: _corvane_route=7; Path=/; SameSite=Lax;\r\n" }, { "Secure" } },
	};
	for (const HeadCase &c: cases) {
		SCOPED_TRACE(c.name);
		app.reset(new ScriptedApp());
		app->script("/a", c.appHead);
		start();
		int fd = harness->connectTcp();
		writeAll(fd, request("/a", "", c.version, "GET", c.secure, c.headers));
		Response response = readResponse(fd);
		close(fd);
		size_t pos = 0;
		for (const string &part: c.parts) {
			size_t found = response.head.find(part, pos);
			EXPECT_NE(found, string::npos) << part << "\nin\n" << response.head;
			pos = found == string::npos ? pos : found + part.size();
		}
		for (const string &text: c.absent) {
			EXPECT_EQ(response.head.find(text), string::npos) << text;
		}
		EXPECT_EQ(response.body, "ok");
		harness.reset();
	}
}

TEST_F(ResponseRelayTest, DebugHeadDumpRedactsCookies) {
	log.reset();
	log.reset(new LogFile("debug3"));
	app->script("/a", "HTTP/1.1 200 OK\r\nSet-Cookie: session=s3cr3t\r\nContent-Length: 2"
		"\r\n\r\nok");
	start();
	int fd = harness->connectTcp();
	writeAll(fd, request("/a"));
	EXPECT_EQ(readResponse(fd).body, "ok");
	close(fd);
	string text = logText();
	EXPECT_NE(text.find("Sending response headers: "), string::npos);
	EXPECT_NE(text.find("Set-Cookie: [REDACTED]\\r\\n"), string::npos);
	// The application's bytes as they arrive are redacted too.
	EXPECT_NE(text.find("bytes of application data: \"HTTP/1.1 200 OK\\r\\n"
		"Set-Cookie:[REDACTED]\\r\\n"), string::npos) << text;
	EXPECT_EQ(text.find("s3cr3t"), string::npos);
}

TEST_F(ResponseRelayTest, AnUpgradedConnectionEchoesUntilTheClientCloses) {
	app->script("/ws", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
		"Connection: Upgrade\r\n\r\n", ScriptedApp::ECHO_INPUT);
	start();
	int fd = harness->connectTcp();
	writeAll(fd, request("/ws", "", "1.1", "GET", HeaderList(),
		{ { "Connection", "Upgrade" }, { "Upgrade", "websocket" } }));
	const string head = "HTTP/1.1 101 Switching Protocols\r\nStatus: 101 Switching Protocols"
		"\r\nUpgrade: websocket\r\n" + DATE + "Connection: upgrade\r\n" + POWERED;
	EXPECT_EQ(maskDate(readAtLeast(fd, head.size() + 28)), head);
	writeAll(fd, "ping");
	EXPECT_EQ(readAtLeast(fd, 4), "ping");
	writeAll(fd, "pong!");
	EXPECT_EQ(readAtLeast(fd, 5), "pong!");
	shutdown(fd, SHUT_WR);
	// The application closes when its input ends; the tunnel then ends.
	EXPECT_EQ(readUntilEof(fd), "");
	close(fd);
	EXPECT_EQ(app->accepted(), 1u);
}

struct FlowControlTest: public ResponseRelayTest {
	static constexpr size_t BODY_SIZE = 4 * 1024 * 1024;

	void startWithWatermark(unsigned int watermark) {
		Json::Value config;
		config["controller"]["response_buffer_high_watermark"] = watermark;
		config["context"]["file_buffered_channel_threshold"] = 65536;
		app->script("/big", "HTTP/1.1 200 OK\r\nContent-Length: " + to_string(BODY_SIZE)
			+ "\r\n\r\n" + string(BODY_SIZE, 'z'));
		start(config);
	}

	// Sends a request for the large body, waits while nothing is read
	// (until the log shows `pause` once more, when given: a loaded machine
	// may take longer than the wait to bring the body in), then reads it
	// all. (Over the Unix socket: loopback TCP buffers would take most of
	// the body themselves.)
	void slowLargeResponse(int fd, const char *pause = nullptr) {
		size_t pausesBefore = pause == nullptr ? 0 : count(log->read(), pause);
		writeAll(fd, request("/big"));
		usleep(300000);
		if (pause != nullptr) {
			EXPECT_TRUE(TestSupport::waitUntil([&]() {
				return count(log->read(), pause) > pausesBefore;
			}, 30000)) << "no \"" << pause << "\" while the client read nothing";
		}
		string raw = readAtLeast(fd, BODY_SIZE + 200);
		size_t headEnd = raw.find("\r\n\r\n") + 4;
		EXPECT_EQ(raw.size() - headEnd, (size_t) BODY_SIZE);
		EXPECT_EQ(raw.find_first_not_of('z', headEnd), string::npos);
	}
};

TEST_F(FlowControlTest, WatermarkPausesTheAppUntilTheClientCatchesUp) {
	startWithWatermark(262144);
	int fd = harness->connectUnix();
	// Twice over one client connection: the second throttles again.
	const char *throttling = "quicker than the client can keep up with. Throttling";
	slowLargeResponse(fd, throttling);
	slowLargeResponse(fd, throttling);
	close(fd);
	string text = logText();
	EXPECT_GE(count(text, "quicker than the client can keep up with. Throttling"), 2u);
	EXPECT_GE(count(text, "The client is ready to receive more data. Resuming"), 2u);
	EXPECT_EQ(text.find("[BUG]"), string::npos);
}

TEST_F(FlowControlTest, WithoutWatermarkOnlyTheMemoryThresholdPauses) {
	startWithWatermark(0);
	int fd = harness->connectUnix();
	slowLargeResponse(fd);
	close(fd);
	string text = logText();
	EXPECT_EQ(text.find("quicker than the client can keep up with"), string::npos);
	EXPECT_NE(text.find("quicker than the on-disk buffer can keep up with"), string::npos);
	EXPECT_NE(text.find("Buffered response data has been written to disk. Resuming"),
		string::npos);
}

TEST_F(FlowControlTest, AClientLeavingWhileTheAppIsPausedCausesNoResume) {
	startWithWatermark(262144);
	int fd = harness->connectUnix();
	writeAll(fd, request("/big"));
	usleep(300000);
	close(fd);
	usleep(200000);
	// A fresh client is served in full afterwards.
	fd = harness->connectUnix();
	slowLargeResponse(fd);
	close(fd);
	string text = logText();
	// The first client's last pause is never lifted.
	size_t lastPause = text.rfind("[Client 1-1] Application is sending response data quicker");
	ASSERT_NE(lastPause, string::npos);
	EXPECT_EQ(text.find("[Client 1-1] The client is ready", lastPause), string::npos);
	EXPECT_EQ(text.find("[Client 1-1] Buffered response data has been written", lastPause),
		string::npos);
	EXPECT_NE(text.find("[Client 1-2] "), string::npos);
	EXPECT_EQ(text.find("[BUG]"), string::npos);
}

} // namespace

// A kept-alive application connection that the process ends before any
// byte of an answer, after reading the request or before its head could be
// written: a request that may be applied twice (no body, an idempotent
// method) is sent once more, on a new connection; another gets what it got
// before (a 502, or the disconnect of a head that cannot be written).
TEST_F(ResponseRelayTest, ARequestMetByTheEndOfAKeptConnectionIsSentAgainWhenSafe) {
	struct Case {
		bool beforeTheWrite;
		const char *method;
		int status;  // 0: disconnected without an answer
		unsigned int connections;
		unsigned int requests;  // heads the application read
	};
	const Case cases[] = {
		{ false, "GET", 200, 2, 3 },
		{ false, "DELETE", 200, 2, 3 },
		{ false, "POST", 502, 1, 2 },
		{ false, "PATCH", 502, 1, 2 },
		{ true, "GET", 200, 2, 2 },
		{ true, "POST", 0, 1, 1 },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(string(c.method) + (c.beforeTheWrite ? " before the write" : ""));
		app.reset(new ScriptedApp());
		app->script("/a", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
		app->closesKeptConnections = !c.beforeTheWrite;
		start();
		harness->pool->breaksKeptConnections = c.beforeTheWrite;
		int fd = harness->connectTcp();
		writeAll(fd, request("/a"));
		EXPECT_EQ(readResponse(fd).body, "ok");
		writeAll(fd, request("/a", "", "1.1", c.method));
		Response r = readResponse(fd);
		close(fd);
		EXPECT_EQ(r.status, c.status) << r.raw;
		if (c.status == 200) {
			EXPECT_EQ(r.body, "ok");
		}
		EXPECT_EQ(app->accepted(), c.connections);
		EXPECT_EQ(app->requests(), c.requests);
		harness.reset();
	}
}

// A process that has answered in full keeps its connection even when the
// answer cannot reach the client: the connection goes back before the
// client's write, which fails here (a Unix socket whose reader has shut
// its reading side refuses every write with EPIPE).
TEST_F(ResponseRelayTest, AProcessThatAnsweredInFullKeepsItsConnectionWhateverTheClient) {
	const string answers[] = {
		"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
		"HTTP/1.1 204 No Content\r\n\r\n",
	};
	for (const string &answer: answers) {
		SCOPED_TRACE(answer);
		app.reset(new ScriptedApp());
		app->script("/a", answer);
		app->script("/next", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
		start();
		int fd = harness->connectUnix();
		ASSERT_EQ(0, shutdown(fd, SHUT_RD));
		writeAll(fd, request("/a"));
		// Until the controller has closed its end.
		struct pollfd pfd = { fd, 0, 0 };
		ASSERT_EQ(1, poll(&pfd, 1, 5000));
		EXPECT_TRUE(pfd.revents & POLLHUP);
		close(fd);
		fd = harness->connectTcp();
		writeAll(fd, request("/next"));
		EXPECT_EQ(readResponse(fd).body, "next");
		close(fd);
		EXPECT_EQ(app->accepted(), 1u);
		harness.reset();
	}
}

// A process that answers before it has the whole request body (it need not
// read it) does not keep that connection: the next request would be read
// as the rest of the body. Here the part of the body that went out (it
// holds no end of a head, so the application writes nothing more and the
// connection looks idle) makes the next head unreadable.
TEST_F(ResponseRelayTest, AnAnswerBeforeTheWholeBodyWentOutEndsTheConnection) {
	app->script("/upload", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
	app->script("/next", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
	start();
	int fd = harness->connectTcp();
	writeAll(fd, request("/upload", "", "1.1", "POST", HeaderList(),
		{ { "Content-Length", "100000" } }) + "a b");
	EXPECT_EQ(readResponse(fd).body, "ok");
	close(fd);
	fd = harness->connectTcp();
	writeAll(fd, request("/next"));
	Response next = readResponse(fd);
	close(fd);
	EXPECT_EQ(next.body, "next") << next.raw;
	EXPECT_EQ(app->accepted(), 2u);
}

// The new checkout of a request sent again, refused at once by the pool (it
// throws), ends in a 500, and the controller goes on serving.
TEST_F(ResponseRelayTest, ARequestSentAgainWhoseCheckoutThrowsGets500) {
	app->script("/a", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
	app->closesKeptConnections = true;
	start();
	// The first request's, the second's, then the second's once more.
	harness->pool->throwingFromCheckout = 3;
	int fd = harness->connectTcp();
	writeAll(fd, request("/a"));
	EXPECT_EQ(readResponse(fd).body, "ok");
	writeAll(fd, request("/a"));
	Response r = readResponse(fd);
	close(fd);
	EXPECT_EQ(r.status, 500) << r.raw;

	harness->pool->throwingFromCheckout = 0;
	fd = harness->connectTcp();
	writeAll(fd, request("/a"));
	EXPECT_EQ(readResponse(fd).body, "ok");
	close(fd);
}
