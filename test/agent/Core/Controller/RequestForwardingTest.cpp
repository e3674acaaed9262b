// Sending requests to applications through the harness: session-protocol
// blocks and HTTP/1.1 heads as a raw application receives them, bodies and
// half-closes, connect retries and timeouts, 100 Continue and held upgrade
// bytes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include <Constants.h>
#include <IOTools/Sockets.h>
#include <StrIntTools/Base64.h>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"
#include "RawAppFixture.h"

using namespace ControllerTest;
using namespace std;

namespace {

// A vector and not a map, because the order of the pairs and any duplicates are part of what the
// application receives.
typedef vector<pair<string, string>> Pairs;

// The pairs of a session block; fails the test when the length is wrong.
Pairs
parseBlock(const string &data, string *trailing = nullptr) {
	Pairs result;
	// A block is a four-byte length in network byte order, then names and values in turn, each
	// ended by a NUL. The length does not count its own four bytes.
	EXPECT_GE(data.size(), 4u);
	uint32_t length;
	memcpy(&length, data.data(), 4);
	length = ntohl(length);
	EXPECT_LE(length + 4, data.size());
	string block = data.substr(4, length);
	size_t pos = 0;
	// For "FOO\0bar\0" the name ends at 3 and the value at 7, which gives the pair FOO and bar;
	// pos becomes 8, the size of the block, and the loop ends. A name or value without its closing
	// NUL stops the parsing, and what was read so far is returned.
	while (pos < block.size()) {
		size_t nameEnd = block.find('\0', pos);
		size_t valueEnd = block.find('\0', nameEnd + 1);
		if (nameEnd == string::npos || valueEnd == string::npos) {
			break;
		}
		result.emplace_back(block.substr(pos, nameEnd - pos),
			block.substr(nameEnd + 1, valueEnd - nameEnd - 1));
		pos = valueEnd + 1;
	}
	if (trailing != nullptr) {
		*trailing = data.substr(4 + length);
	}
	return result;
}

// Returns the first match. The default marker lets a table of expectations tell an absent variable
// from one that is present but empty.
string
value(const Pairs &pairs, const string &name, const string &ifMissing = "<missing>") {
	for (const auto &p: pairs) {
		if (p.first == name) {
			return p.second;
		}
	}
	return ifMissing;
}

// Joins a raw application, which records the bytes it receives, to a harness whose pool hands out
// that application's address. Settings of the application, such as its receive buffer or its
// reply, are made before start(), which brings up the log, the application and the controllers in
// that order.
struct RequestForwardingTest: public testing::Test {
	std::unique_ptr<LogFile> log;
	RawApp app;
	std::unique_ptr<ControllerHarness> harness;

	void start(const string &protocol, const char *logLevel = "info",
		vector<string> addresses = vector<string>())
	{
		log.reset(new LogFile(logLevel));
		app.start();
		harness.reset(new ControllerHarness(Json::Value(Json::objectValue)));
		harness->pool->sessionProtocol = protocol;
		// The application has to be running by now, since its address is asked for here. Tests of
		// failing connects pass addresses of their own, and the raw application then stands by
		// unused.
		harness->pool->appAddresses = addresses.empty()
			? vector<string>{ app.address() } : addresses;
		harness->start();
	}

	void TearDown() override {
		harness.reset();
	}

	string stopAndReadLog() {
		// The controllers are gone before the log is read, so a check that a line is absent cannot
		// be overtaken by a late write.
		harness.reset();
		return log->read();
	}

	// All requests name the same group, root and type; only the headers in extra differ. They are
	// appended after these three.
	static HeaderList secure(HeaderList extra = HeaderList()) {
		HeaderList headers = { { "CORVANE_APP_GROUP_NAME", "fwd" },
			{ "CORVANE_APP_ROOT", "/srv/fwd" }, { "CORVANE_APP_TYPE", "python" } };
		headers.insert(headers.end(), extra.begin(), extra.end());
		return headers;
	}

	// Sends, reads one response, closes.
	Response send(const string &request) {
		int fd = harness->connectUnix();
		writeAll(fd, request);
		Response response = readResponse(fd);
		close(fd);
		return response;
	}

	// Over TCP; `clientPort` is the port the client connected from.
	Response sendOverTcp(const string &request, string &clientPort) {
		int fd = harness->connectTcp();
		struct sockaddr_in local;
		socklen_t len = sizeof(local);
		// The system picked the client's port while connecting, so it can only be asked for
		// afterwards.
		getsockname(fd, (struct sockaddr *) &local, &len);
		clientPort = to_string(ntohs(local.sin_port));
		writeAll(fd, request);
		Response response = readResponse(fd);
		close(fd);
		return response;
	}

	// What the application received for one request (over TCP when
	// `clientPort` is given).
	RawApp::Received sendAndReceive(const string &request, string *clientPort = NULL) {
		// waitFor(0) does not wait for anything new and gives the number of records so far. The
		// request must then add exactly one, which is the last in the list; a second connection to
		// the application would fail the check.
		size_t before = app.waitFor(0).size();
		if (clientPort != NULL) {
			sendOverTcp(request, *clientPort);
		} else {
			send(request);
		}
		vector<RawApp::Received> all = app.waitFor(before + 1);
		EXPECT_EQ(before + 1, all.size());
		return all.empty() ? RawApp::Received() : all.back();
	}
};

// Compares the start of the block byte by byte, which fixes the order of the leading variables as
// well as their values. The client comes over a Unix socket and names no address, so REMOTE_ADDR
// is empty and REMOTE_PORT is 0.
TEST_F(RequestForwardingTest, SessionBlockOfAPlainGet) {
	start("session");
	RawApp::Received r = sendAndReceive(moduleRequest(secure(), "secret",
		{ { "Host", "example.com:3000" }, { "User-Agent", "t" } }));
	// The literal is split before "3000" and before "0" because a digit right after \0 would be
	// read as part of the octal escape.
	static const char EXPECTED[] = "REQUEST_URI\0/\0PATH_INFO\0/\0SCRIPT_NAME\0\0QUERY_STRING\0\0"
		"REQUEST_METHOD\0GET\0SERVER_NAME\0example.com\0SERVER_PORT\0" "3000\0"
		"SERVER_SOFTWARE\0Halvern_Corvane/" CORVANE_VERSION "\0SERVER_PROTOCOL\0HTTP/1.1\0"
		"REMOTE_ADDR\0\0REMOTE_PORT\0" "0\0CORVANE_CONNECT_PASSWORD\0aaaaaaaaaaaaaaaa\0";
	// The size is given because the text is full of NULs; one is taken off for the terminator that
	// the compiler adds.
	string expected(EXPECTED, sizeof(EXPECTED) - 1);
	ASSERT_GE(r.data.size(), 4 + expected.size());
	EXPECT_EQ(expected, r.data.substr(4, expected.size()));
	Pairs pairs = parseBlock(r.data);
	EXPECT_EQ("example.com:3000", value(pairs, "HTTP_HOST"));
	EXPECT_EQ("t", value(pairs, "HTTP_USER_AGENT"));
	EXPECT_EQ("<missing>", value(pairs, "CONTENT_LENGTH"));
	// Nothing but the block; no body, and the write side stays open.
	uint32_t length;
	memcpy(&length, r.data.data(), 4);
	EXPECT_EQ(r.data.size() - 4, ntohl(length));
	EXPECT_FALSE(r.sawEof);
}

// The base URI matches only whole path segments: "/application" starts with "/app" but is not
// below it, so SCRIPT_NAME stays empty and PATH_INFO keeps the full path. A host without a port
// gets 80, or 443 with the S flag. Names with an underscore are dropped, since Under_Score and
// Under-Score would become the same variable, and a client's own X-Forwarded-Proto does not switch
// HTTPS on.
TEST_F(RequestForwardingTest, SessionBlockValues) {
	struct Case {
		const char *name;
		HeaderList secure;
		HeaderList headers;
		string path;
		vector<pair<string, string>> expected;
	} cases[] = {
		{ "base URI with a query", { { "SCRIPT_NAME", "/app" } }, { }, "/app/users?x=1",
		  { { "SCRIPT_NAME", "/app" }, { "PATH_INFO", "/users" }, { "QUERY_STRING", "x=1" },
		    { "REQUEST_URI", "/app/users?x=1" } } },
		{ "the base URI itself", { { "SCRIPT_NAME", "/app" } }, { }, "/app",
		  { { "SCRIPT_NAME", "/app" }, { "PATH_INFO", "/" } } },
		{ "a longer name is not under it", { { "SCRIPT_NAME", "/app" } }, { }, "/application",
		  { { "SCRIPT_NAME", "" }, { "PATH_INFO", "/application" } } },
		{ "base URI /", { { "SCRIPT_NAME", "/" } }, { }, "/x",
		  { { "SCRIPT_NAME", "" }, { "PATH_INFO", "/x" } } },
		{ "portless host", { }, { { "Host", "h.test" } }, "/",
		  { { "SERVER_NAME", "h.test" }, { "SERVER_PORT", "80" }, { "HTTPS", "<missing>" } } },
		{ "portless host over HTTPS", { { "FLAGS", "S" } }, { { "Host", "h.test" } }, "/",
		  { { "SERVER_PORT", "443" }, { "HTTPS", "on" } } },
		{ "IPv6 host", { }, { { "Host", "[::1]:8080" } }, "/",
		  { { "SERVER_NAME", "[::1]" }, { "SERVER_PORT", "8080" } } },
		{ "IPv6 host without port", { }, { { "Host", "[::1]" } }, "/",
		  { { "SERVER_NAME", "[::1]" }, { "SERVER_PORT", "80" } } },
		{ "no host", { }, { }, "/",
		  { { "SERVER_NAME", "localhost" }, { "SERVER_PORT", "80" } } },
		{ "client address given", { { "REMOTE_ADDR", "10.1.2.3" }, { "REMOTE_PORT", "5555" },
		    { "REMOTE_USER", "ann" } }, { }, "/",
		  { { "REMOTE_ADDR", "10.1.2.3" }, { "REMOTE_PORT", "5555" }, { "REMOTE_USER", "ann" } } },
		{ "empty client address", { { "REMOTE_ADDR", "" } }, { }, "/",
		  { { "REMOTE_ADDR", "" }, { "REMOTE_USER", "<missing>" } } },
		{ "header filter", { }, { { "X-Custom-Header", "c" }, { "Under_Score", "u" },
		    { "Dot.Name", "d" }, { "X-Forwarded-For", "6.6.6.6" },
		    { "X-Forwarded-Proto", "https" }, { "Forwarded", "for=6.6.6.6" },
		    { "Proxy", "http://evil" }, { "Connection", "keep-alive" } }, "/",
		  { { "HTTP_X_CUSTOM_HEADER", "c" }, { "HTTP_UNDER_SCORE", "<missing>" },
		    { "HTTP_DOT.NAME", "<missing>" }, { "HTTP_X_FORWARDED_FOR", "<missing>" },
		    { "HTTP_X_FORWARDED_PROTO", "<missing>" }, { "HTTP_FORWARDED", "<missing>" },
		    { "HTTP_PROXY", "<missing>" }, { "HTTP_CONNECTION", "<missing>" },
		    { "HTTPS", "<missing>" } } },
	};
	start("session");
	for (const Case &c: cases) {
		RawApp::Received r = sendAndReceive(moduleRequest(secure(c.secure), "secret",
			c.headers, "GET", c.path));
		Pairs pairs = parseBlock(r.data);
		for (const auto &e: c.expected) {
			EXPECT_EQ(e.second, value(pairs, e.first)) << c.name << ": " << e.first;
		}
		for (const auto &p: pairs) {
			// A result of 0 would mean that the name begins with the secure prefix, so no secure
			// header may reach the application under its raw name.
			EXPECT_NE(0u, p.first.find("!~")) << c.name;
		}
	}
}

// A client that the core accepted on TCP itself: the front's address
// holds when given, else the peer's address and port stand in for it.
TEST_F(RequestForwardingTest, SessionBlockOfATcpClient) {
	start("session");
	string port;
	Pairs peer = parseBlock(sendAndReceive(moduleRequest(secure()), &port).data);
	EXPECT_EQ("127.0.0.1", value(peer, "REMOTE_ADDR"));
	EXPECT_EQ(port, value(peer, "REMOTE_PORT"));
	Pairs given = parseBlock(sendAndReceive(moduleRequest(secure({ { "REMOTE_ADDR", "10.1.2.3" } })),
		&port).data);
	EXPECT_EQ("10.1.2.3", value(given, "REMOTE_ADDR"));
	// The port is 0 and not that of the peer: once the front gives an address, the peer's port is
	// not mixed in with it.
	EXPECT_EQ("0", value(given, "REMOTE_PORT"));
}

TEST_F(RequestForwardingTest, SessionBlockBodiesEnvironmentAndSize) {
	start("session");
	// A POST: the framing headers once, as CGI variables; body, then EOF.
	RawApp::Received post = sendAndReceive(moduleRequest(secure(), "secret",
		{ { "Content-Type", "text/plain" } }, "POST", "/", "hello"));
	string trailing;
	Pairs pairs = parseBlock(post.data, &trailing);
	EXPECT_EQ("text/plain", value(pairs, "CONTENT_TYPE"));
	EXPECT_EQ("5", value(pairs, "CONTENT_LENGTH"));
	EXPECT_EQ("<missing>", value(pairs, "HTTP_CONTENT_LENGTH"));
	EXPECT_EQ("<missing>", value(pairs, "HTTP_CONTENT_TYPE"));
	EXPECT_EQ("hello", trailing);
	EXPECT_TRUE(post.sawEof);

	// Chunked: no CONTENT_LENGTH; the chunked bytes pass on unchanged.
	string chunked = moduleRequest(secure(), "secret", { { "Transfer-Encoding", "chunked" } },
		"POST", "/");
	// The chunks are added by hand, so the framing the application must receive is known to the
	// byte.
	chunked += "5\r\nhello\r\n0\r\n\r\n";
	RawApp::Received ch = sendAndReceive(chunked);
	pairs = parseBlock(ch.data, &trailing);
	EXPECT_EQ("<missing>", value(pairs, "CONTENT_LENGTH"));
	EXPECT_EQ("5\r\nhello\r\n0\r\n\r\n", trailing);
	EXPECT_TRUE(ch.sawEof);

	// The decoded environment follows the pairs unchanged.
	string env("FOO\0bar\0", 8);
	// The size has to be stated, as the value contains NULs: three letters, a NUL, three letters
	// and a NUL make 8 bytes.
	RawApp::Received withEnv = sendAndReceive(moduleRequest(secure({ { "CORVANE_ENV_VARS",
		modp::b64_encode(env.data(), env.size()) } })));
	pairs = parseBlock(withEnv.data);
	EXPECT_EQ("bar", value(pairs, "FOO"));
	// The pair above shows that the block's length covers the environment; this shows that it
	// comes last, after all other variables.
	EXPECT_EQ(env, withEnv.data.substr(withEnv.data.size() - env.size()));

	// Larger than one mbuf: still one block with the right length.
	string big(9000, 'v');
	RawApp::Received large = sendAndReceive(moduleRequest(secure(), "secret",
		{ { "X-Big", big } }));
	pairs = parseBlock(large.data);
	EXPECT_EQ(big, value(pairs, "HTTP_X_BIG"));
}

TEST_F(RequestForwardingTest, BadEnvironmentIsA502AndSendsNothing) {
	start("session", "error");
	// An asterisk does not belong to the base64 alphabet, so decoding fails.
	Response r = send(moduleRequest(secure({ { "CORVANE_ENV_VARS", "not*base64" } })));
	EXPECT_EQ(502, r.status);
	// The application is connected to before the block is built, so it records one connection,
	// with no data in it.
	vector<RawApp::Received> all = app.waitFor(1);
	ASSERT_EQ(1u, all.size());
	EXPECT_EQ("", all[0].data);
	EXPECT_NE(string::npos, stopAndReadLog().find("Unable to base64 decode environment variables"));
}

TEST_F(RequestForwardingTest, HttpHeads) {
	struct Case {
		const char *name;
		string request;
		string expected;
	} cases[] = {
		{ "HTTP/1.0 GET",
		  "GET /p?q HTTP/1.0\r\nAccept: */*\r\n!~: secret\r\n"
		  "!~CORVANE_APP_GROUP_NAME: fwd\r\n!~CORVANE_APP_ROOT: /srv/fwd\r\n"
		  "!~CORVANE_APP_TYPE: python\r\n!~: \r\n\r\n",
		  "GET /p?q HTTP/1.1\r\naccept: */*\r\n\r\n" },
		{ "HTTPS, client address, cookies, environment, no forwarded headers",
		  moduleRequest(secure({ { "FLAGS", "S" }, { "REMOTE_ADDR", "10.0.0.9" },
		    { "CORVANE_ENV_VARS", "Rk9PAGJhcgA=" } }), "secret",
		    { { "Host", "h" }, { "Set-Cookie", "a=1" }, { "Set-Cookie", "b=2" },
		      { "X-Forwarded-For", "6.6.6.6" }, { "Forwarded", "for=x" }, { "Proxy", "p" },
		      { "Connection", "keep-alive" } }),
		  "GET / HTTP/1.1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
		  "host: h\r\nX-Forwarded-Proto: https\r\n!~Corvane-Proto: https\r\n"
		  "X-Forwarded-For: 10.0.0.9\r\n!~Corvane-Client-Address: 10.0.0.9\r\n"
		  "!~Corvane-Envvars: Rk9PAGJhcgA=\r\n\r\n" },
		{ "empty client address",
		  moduleRequest(secure({ { "REMOTE_ADDR", "" } }), "secret", { { "Host", "h" } }),
		  "GET / HTTP/1.1\r\nhost: h\r\n\r\n" },
	};
	start("http");
	for (const Case &c: cases) {
		RawApp::Received r = sendAndReceive(c.request);
		EXPECT_EQ(c.expected, r.data) << c.name;
		// With this protocol the write side stays open after a request without a body.
		EXPECT_FALSE(r.sawEof) << c.name;
	}
}

// The secure headers name no client address here, so the address of the TCP peer is used in both
// headers.
TEST_F(RequestForwardingTest, HttpHeadOfATcpClientNamesThePeer) {
	start("http");
	string port;
	RawApp::Received r = sendAndReceive(moduleRequest(secure(), "secret", { { "Host", "h" } }),
		&port);
	EXPECT_EQ("GET / HTTP/1.1\r\nhost: h\r\n"
		"X-Forwarded-For: 127.0.0.1\r\n!~Corvane-Client-Address: 127.0.0.1\r\n\r\n", r.data);
}

// Unlike the session protocol, HTTP does not mark the end of a body by closing the write side; the
// content length does that. The first request therefore shows no EOF, and the second shows one
// only because the client itself shut down its side.
TEST_F(RequestForwardingTest, HttpBodiesHalfCloseOnlyAfterTheClient) {
	start("http");
	// The app sees the body but no EOF while the client keeps its side.
	RawApp::Received open = sendAndReceive(moduleRequest(secure(), "secret", { }, "POST", "/",
		"abc"));
	EXPECT_EQ("abc", open.data.substr(open.data.size() - 3));
	EXPECT_NE(string::npos, open.data.find("content-length: 3\r\n"));
	EXPECT_FALSE(open.sawEof);

	// The client's own half-close is passed on.
	int fd = harness->connectUnix();
	writeAll(fd, moduleRequest(secure(), "secret", { }, "POST", "/", "xyz"));
	// The pause lets the head and the body go through first, so that the half-close arrives as an
	// event of its own.
	usleep(100000);
	shutdown(fd, SHUT_WR);
	vector<RawApp::Received> all = app.waitFor(2);
	close(fd);
	ASSERT_EQ(2u, all.size());
	EXPECT_EQ("xyz", all[1].data.substr(all[1].data.size() - 3));
	EXPECT_TRUE(all[1].sawEof);
}

// The small receive buffer and a pause of 300 ms after 64 KiB make the application far slower than
// the client sending 1 MiB. The controller then has to stop reading the body and resume later, and
// no byte may be lost or repeated on the way.
TEST_F(RequestForwardingTest, LargeBodyToASlowSessionApp) {
	app.receiveBuffer = 4096;
	app.pauseAfter = 64 * 1024;
	app.pauseMsec = 300;
	start("session", "debug3");
	string body(1024 * 1024, 'b');
	// Every 997th byte gets a letter that depends on its position, such as "j" at 997, since 997 %
	// 26 is 9. In a uniform body, swapped pieces would go unnoticed.
	for (size_t i = 0; i < body.size(); i += 997) {
		body[i] = 'a' + (i % 26);
	}
	RawApp::Received r = sendAndReceive(moduleRequest(secure(), "secret", { }, "POST", "/",
		body));
	string trailing;
	parseBlock(r.data, &trailing);
	// EXPECT_TRUE keeps a failure from printing two strings of a megabyte; the size received is
	// shown instead.
	EXPECT_TRUE(trailing == body) << trailing.size();
	EXPECT_TRUE(r.sawEof);
	string logText = stopAndReadLog();
	// The body could also arrive intact without any waiting, so the log has to prove that the stop
	// and the resumption took place.
	EXPECT_NE(string::npos, logText.find("Waiting for appSink channel to become idle before "
		"continuing sending body to application"));
	EXPECT_NE(string::npos, logText.find("Event: resumeRequestBodyChannelWhenAppSinkIdle"));
	EXPECT_NE(string::npos, logText.find("Half-closing application socket with SHUT_WR because "
		"end of request body reached"));
	// Secrets stay out of the header dump.
	EXPECT_NE(string::npos, logText.find("CORVANE_CONNECT_PASSWORD\\000[REDACTED]"));
	EXPECT_EQ(string::npos, logText.find("aaaaaaaaaaaaaaaa"));
}

// The application closes almost at once while 4 MiB are still being sent, far more than its small
// buffer holds, so the controller is likely to be writing when the close arrives.
TEST_F(RequestForwardingTest, AppClosingEarlyIsOneInfoLine) {
	app.closeAfter = 1;
	app.receiveBuffer = 4096;
	start("session");
	int fd = harness->connectUnix();
	string request = moduleRequest(secure(), "secret", { }, "POST", "/",
		string(4 * 1024 * 1024, 'x'));
	// The controller may close the client connection before it all went.
	(void) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
	readUntilEof(fd);
	close(fd);
	app.waitFor(1);
	string logText = stopAndReadLog();
	// The application's close reaches the write and the read side at
	// once: when the response relay sees the end first, the request ends
	// with its 502 and the write error is never reported. Never twice.
	EXPECT_GE(1u, count(logText, "App socket write error: the application closed the socket "
		"prematurely (Broken pipe; errno=32)")) << logText;
}

TEST_F(RequestForwardingTest, ClientResetMidBodyNeverCompletesTheBody) {
	start("session", "debug3");
	int fd = harness->connectUnix();
	// Seven bytes follow a head that promises 100000, so the body is far from complete when the
	// client goes away.
	writeAll(fd, moduleRequest(secure(), "secret", { { "Content-Length", "100000" } },
		"POST", "/") + "partial");
	// Gives the seven bytes time to reach the application before the connection is torn down.
	usleep(200000);
	struct linger lin = { 1, 0 };
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
	close(fd);
	vector<RawApp::Received> all = app.waitFor(1);
	ASSERT_EQ(1u, all.size());
	string trailing;
	parseBlock(all[0].data, &trailing);
	EXPECT_EQ("partial", trailing);
	// The connection is dropped, never half-closed as a complete body.
	EXPECT_TRUE(all[0].sawEof);
	// The application was told the full length, so it can see for itself that the body is cut
	// short.
	EXPECT_EQ("100000", value(parseBlock(all[0].data), "CONTENT_LENGTH"));
	string logText = stopAndReadLog();
	// The application sees an EOF after a half-close and after a dropped connection alike; only
	// the log tells the two apart.
	EXPECT_EQ(string::npos, logText.find("Half-closing application socket"));
	EXPECT_NE(string::npos, logText.find("error reading request body: "));
}

// The socket file does not exist, so each connect fails at once. Every attempt takes a new
// checkout, which makes ten; the first nine log a retry and the tenth gives up with the 504.
TEST_F(RequestForwardingTest, RefusedConnectsRetryTenTimesThen504) {
	TestSupport::TempDir nowhere;
	start("session", "debug", { "unix:" + nowhere.file("none.sock") });
	Response r = send(moduleRequest(secure()));
	EXPECT_EQ(504, r.status);
	EXPECT_EQ(10u, harness->pool->checkouts());
	string logText = stopAndReadLog();
	for (int i = 1; i <= 9; i++) {
		EXPECT_NE(string::npos, logText.find("); retrying (attempt " + to_string(i) + ")"))
			<< i;
	}
	EXPECT_EQ(string::npos, logText.find("retrying (attempt 10)"));
	EXPECT_EQ(1u, count(logText, "); giving up after too many retries"));
}

// A retry whose checkout the pool refuses at once (it throws) ends in a
// 500, and the controller goes on serving.
TEST_F(RequestForwardingTest, ARetryWhoseCheckoutThrowsGets500) {
	TestSupport::TempDir nowhere;
	start("session", "debug", { "unix:" + nowhere.file("none.sock") });
	// The first checkout succeeds but leads to an address that cannot be reached, so the retry is
	// the second checkout, the one that throws.
	harness->pool->throwingFromCheckout = 2;
	EXPECT_EQ(500, send(moduleRequest(secure())).status);
	EXPECT_EQ(500, send(moduleRequest(secure())).status);
	string logText = stopAndReadLog();
	EXPECT_NE(string::npos, logText.find("Unexpected exception in checkoutSessionLater"));
}

TEST_F(RequestForwardingTest, ConnectTimeoutIsRetried) {
	// A listener that never accepts, its backlog filled.
	int listener = createTcpServer("127.0.0.1", 0, 1, __FILE__, __LINE__);
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	getsockname(listener, (struct sockaddr *) &addr, &len);
	vector<int> fillers;
	// With a backlog of 1 and nobody accepting, a few connections fill the queue and a further
	// connect gets no answer. The fillers are non-blocking, else the test itself would hang here.
	for (int i = 0; i < 4; i++) {
		NonBlockingConnection c = createNonBlockingTcpSocketConnection("127.0.0.1",
			ntohs(addr.sin_port));
		fillers.push_back(c.first);
	}
	TestSupport::TempDir nowhere;
	// The first address runs into the timeout; the second fails immediately, so an attempt made
	// there does not have to wait for one.
	start("session", "debug", { "tcp://127.0.0.1:" + to_string(ntohs(addr.sin_port)),
		"unix:" + nowhere.file("none.sock") });
	Response r = send(moduleRequest(secure({ { "CORVANE_APP_CONNECT_TIMEOUT", "1" } })));
	EXPECT_EQ(504, r.status);
	string logText = stopAndReadLog();
	EXPECT_NE(string::npos, logText.find("Error initiating session (Waiting on socket connect "
		"timed out"));
	// Kept open until now, so the queue stays full while the controller tries to connect.
	for (int fd: fillers) {
		close(fd);
	}
	close(listener);
}

// The interim answer is sent only if the application speaks the session protocol, the client uses
// HTTP/1.1 and the C flag is not set; the letter case of the expectation does not matter. No raw
// application is started here, as only the bytes sent to the client count.
TEST_F(RequestForwardingTest, Continue100) {
	struct Case {
		const char *name;
		string protocol;
		string version;
		const char *flags;
		const char *expect;
		bool interim;
	} cases[] = {
		{ "session app", "session", "HTTP/1.1", "", "100-continue", true },
		{ "other letter case", "session", "HTTP/1.1", "", "100-Continue", true },
		{ "C flag", "session", "HTTP/1.1", "C", "100-continue", false },
		{ "HTTP/1.0", "session", "HTTP/1.0", "", "100-continue", false },
		{ "HTTP app", "http", "HTTP/1.1", "", "100-continue", false },
	};
	for (const Case &c: cases) {
		// The protocol is set on the pool before the controllers start, so each case gets a
		// harness of its own, and the old one is gone before the next is built.
		harness.reset();
		harness.reset(new ControllerHarness(Json::Value(Json::objectValue)));
		harness->pool->sessionProtocol = c.protocol;
		harness->start();
		string request = moduleRequest(secure({ { "FLAGS", c.flags } }), "secret",
			{ { "Expect", c.expect } }, "POST", "/", "body");
		// The first match is in the request line, and both versions are eight characters long.
		request.replace(request.find("HTTP/1.1"), 8, c.version);
		int fd = harness->connectUnix();
		writeAll(fd, request);
		// Up to the head of the final answer (the stand-in socket ends at
		// once, so that is a 502).
		string data;
		char buf[4096];
		// An interim answer ends in a blank line as well, so stopping at the first one would miss
		// the final head. The loop therefore looks for the blank line after "Bad Gateway".
		while (data.find("Bad Gateway") == string::npos
			|| data.find("\r\n\r\n", data.find("Bad Gateway")) == string::npos)
		{
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0) {
				break;
			}
			data.append(buf, n);
		}
		close(fd);
		const string interim = c.version + " 100 Continue\r\n\r\n";
		const string final = c.version + " 502 Bad Gateway\r\n";
		// Only the beginning is compared. An interim answer that should not be there takes the
		// place of the 502 line and fails the check, and one that is lacking does the same.
		EXPECT_EQ(c.interim ? interim + final : final,
			data.substr(0, (c.interim ? interim.size() : 0) + final.size())) << c.name;
	}
}

// Bytes that a client sends behind an upgrade request belong to the new protocol, so they may go
// to the application only once it has agreed. This one answers 403.
TEST_F(RequestForwardingTest, DeclinedUpgradeNeverSeesTheHeldBytes) {
	app.replyAfter = 1;
	app.reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
	start("http");
	string head = moduleRequest(secure(), "secret", { { "Host", "h" },
		{ "Connection", "Upgrade" }, { "Upgrade", "websocket" } });
	int fd = harness->connectUnix();
	// Head and early bytes go out in one write, so the controller may well read them together and
	// has to separate them itself.
	writeAll(fd, head + "EARLY-BYTES");
	readUntilEof(fd);
	close(fd);
	vector<RawApp::Received> all = app.waitFor(1);
	ASSERT_EQ(1u, all.size());
	// The comparison covers all the application received, so a single early byte after the blank
	// line would fail it.
	EXPECT_EQ("GET / HTTP/1.1\r\nConnection: upgrade\r\nhost: h\r\nupgrade: websocket\r\n\r\n",
		all[0].data);
}

} // namespace
