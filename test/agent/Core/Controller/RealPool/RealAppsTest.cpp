// Requests through the real application pool to real applications: the
// WSGI fixture through wsgi-loader.py (its environ as the controller's
// session-protocol header makes it, bodies both ways, application
// connections reused, and never a second request for a process that
// serves one) and the Node fixture through node-loader.js (a GET
// and an upgraded connection echoed until either side closes).
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <json/json.h>
#include <StrIntTools/Base64.h>
#include "RealPoolFixture.h"

using namespace ControllerTest;
using namespace std;

namespace {

Json::Value
parseJson(const string &text) {
	Json::Value doc;
	Json::CharReaderBuilder builder;
	string errors;
	unique_ptr<Json::CharReader> reader(builder.newCharReader());
	EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &doc, &errors))
		<< errors << ": " << text;
	return doc;
}

struct RealAppsTest: public RealPoolFixture {
	Json::Value environ(const HeaderList &secure, const string &path,
		const HeaderList &headers = HeaderList())
	{
		Response r = send(moduleRequest(secure, "secret", headers, "GET", path));
		EXPECT_EQ(200, r.status) << r.raw;
		return parseJson(r.body)["environ"];
	}

	// A pool of one process behind `threads` controller threads.
	void startWithOneProcess(int threads) {
		Json::Value config;
		config["threads"] = threads;
		config["pool"]["max"] = 1;
		start(config);
	}

	// Runs client(0) .. client(count - 1), each on a thread of its own,
	// and waits for all.
	static void concurrently(int count, const function<void(int)> &client) {
		vector<thread> threads;
		for (int c = 0; c < count; c++) {
			threads.emplace_back(client, c);
		}
		for (thread &t: threads) {
			t.join();
		}
	}
};

TEST_F(RealAppsTest, TheWsgiAppSeesTheEnvironThatTheControllerSends) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("wsgi");

	Json::Value plain = environ(app(root, "python"), "/env?a=b", { { "Host", "example.com" } });
	EXPECT_EQ("", plain["SCRIPT_NAME"].asString());
	EXPECT_EQ("/env", plain["PATH_INFO"].asString());
	EXPECT_EQ("a=b", plain["QUERY_STRING"].asString());
	EXPECT_EQ("example.com", plain["SERVER_NAME"].asString());
	EXPECT_EQ("80", plain["SERVER_PORT"].asString());
	EXPECT_EQ("http", plain["wsgi.url_scheme"].asString());
	EXPECT_FALSE(plain.isMember("HTTPS"));

	Json::Value based = environ(app(root, "python", { { "SCRIPT_NAME", "/sub" } }),
		"/sub/env?x=1");
	EXPECT_EQ("/sub", based["SCRIPT_NAME"].asString());
	EXPECT_EQ("/env", based["PATH_INFO"].asString());
	EXPECT_EQ("x=1", based["QUERY_STRING"].asString());
	EXPECT_EQ("/sub/env?x=1", based["REQUEST_URI"].asString());

	Json::Value https = environ(app(root, "python", { { "FLAGS", "S" } }), "/env",
		{ { "Host", "example.com" } });
	EXPECT_EQ("on", https["HTTPS"].asString());
	EXPECT_EQ("https", https["wsgi.url_scheme"].asString());
	EXPECT_EQ("443", https["SERVER_PORT"].asString());

	const string pairs = string("FIXTURE_VAR\0from the module\0OTHER\0two words\0", 44);
	Json::Value withEnv = environ(app(root, "python",
		{ { "CORVANE_ENV_VARS", modp::b64_encode(pairs.data(), pairs.size()) } }), "/env");
	EXPECT_EQ("from the module", withEnv["FIXTURE_VAR"].asString());
	EXPECT_EQ("two words", withEnv["OTHER"].asString());

	// One application for all of them.
	EXPECT_EQ(1u, harness->processes().size());
}

TEST_F(RealAppsTest, WsgiRoundTripsWithBodies) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("wsgi");

	Response get = send(moduleRequest(app(root, "python")));
	EXPECT_EQ(200, get.status);
	EXPECT_EQ("hello from wsgi", get.body);
	EXPECT_EQ("text/plain", get.header("content-type"));
	EXPECT_EQ("200 OK", get.header("status"));

	string body;
	for (int i = 0; body.size() < 300000; i++) {
		body += to_string(i) + ",";
	}
	Response post = send(moduleRequest(app(root, "python"), "secret", { }, "POST", "/echo",
		body));
	EXPECT_EQ(200, post.status);
	EXPECT_TRUE(post.body == body) << post.body.size() << " bytes of " << body.size();

	// Chunked without body buffering: the loader decodes it and the
	// application reads it whole.
	string chunked = moduleRequest(app(root, "python"), "secret",
		{ { "Transfer-Encoding", "chunked" } }, "POST", "/echo")
		+ "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
	Response dechunked = send(chunked);
	EXPECT_EQ(200, dechunked.status);
	EXPECT_EQ("hello world", dechunked.body);
}

TEST_F(RealAppsTest, BodilessRequestsShareOneApplicationConnection) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("wsgi");
	// Over new client connections and over one kept-alive connection.
	for (int i = 1; i <= 3; i++) {
		EXPECT_EQ(to_string(i), send(moduleRequest(app(root, "python"), "secret", { },
			"GET", "/calls")).body);
	}
	int fd = harness->connectUnix();
	for (int i = 4; i <= 6; i++) {
		writeAll(fd, moduleRequest(app(root, "python"), "secret", { }, "GET", "/calls"));
		EXPECT_EQ(to_string(i), readResponse(fd).body);
	}
	close(fd);
	EXPECT_EQ(1, harness->connectionsMade());
}

// A WSGI process serves one request at a time (concurrency 1): with many
// clients on several controller threads, none may send it a request while
// it still works on one. The application, before it answers, counts the
// bytes waiting on its sockets: a second request would be there.
const char WAITING_BYTES_APP[] =
	"import fcntl, os, struct, termios, time\n"
	"def waiting():\n"
	"    total = 0\n"
	"    for name in os.listdir('/proc/self/fd'):\n"
	"        try:\n"
	"            if not os.readlink('/proc/self/fd/' + name).startswith('socket:'):\n"
	"                continue\n"
	"            raw = fcntl.ioctl(int(name), termios.FIONREAD, b'\\0' * 4)\n"
	"        except OSError:\n"
	"            continue\n"
	"        total += struct.unpack('i', raw)[0]\n"
	"    return total\n"
	"def application(environ, start_response):\n"
	"    time.sleep(0.01)\n"
	"    body = str(waiting()).encode()\n"
	"    start_response('200 OK', [('Content-Length', str(len(body)))])\n"
	"    return [body]\n";

TEST_F(RealAppsTest, ASingleThreadedProcessGetsNoRequestWhileItServesOne) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	startWithOneProcess(4);
	string root = appRoot("", { { "corvane_wsgi.py", WAITING_BYTES_APP } });
	ASSERT_EQ(200, send(moduleRequest(app(root, "python"))).status);

	const int CLIENTS = 8, REQUESTS = 6;
	vector<string> bodies(CLIENTS * REQUESTS);
	concurrently(CLIENTS, [&](int c) {
		for (int i = 0; i < REQUESTS; i++) {
			Response r = send(moduleRequest(app(root, "python")));
			bodies[c * REQUESTS + i] = r.status == 200 ? r.body : r.raw;
		}
	});
	for (const string &body: bodies) {
		EXPECT_EQ("0", body);
	}
	EXPECT_EQ(1u, harness->processes().size());
}

// Requests that wait for the one process, on other controller threads than
// the one that frees it, are sent by that thread on hand-over: each
// application sees its own request whole, with the environ that a request
// sent by its own controller gets.
TEST_F(RealAppsTest, WaitingRequestsSentOnHandOverArriveWhole) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	startWithOneProcess(4);
	string root = appRoot("wsgi");
	Json::Value baseline = environ(app(root, "python"), "/env/base?q=base",
		{ { "X-Probe", "base" } });

	const int CLIENTS = 8, REQUESTS = 6;
	vector<string> failures(CLIENTS);
	concurrently(CLIENTS, [&](int c) {
		for (int i = 0; i < REQUESTS && failures[c].empty(); i++) {
			string probe = to_string(c) + "-" + to_string(i);
			Response r = send(moduleRequest(app(root, "python"), "secret",
				{ { "X-Probe", probe } }, "GET", "/env/" + probe + "?q=" + probe));
			Json::Value env = r.status == 200 ? parseJson(r.body)["environ"] : Json::Value();
			if (r.status != 200 || env["REQUEST_URI"] != "/env/" + probe + "?q=" + probe
			 || env["PATH_INFO"] != "/env/" + probe || env["QUERY_STRING"] != "q=" + probe
			 || env["HTTP_X_PROBE"] != probe
			 || env.getMemberNames() != baseline.getMemberNames())
			{
				failures[c] = probe + ": " + r.raw;
			}
		}
	});
	for (const string &failure: failures) {
		EXPECT_EQ("", failure);
	}
	EXPECT_NE(string::npos, logSinceStart().find(
		"Session initiated with an idle connection on hand-over"));
	EXPECT_EQ(1u, harness->processes().size());
}

// A client that leaves while its request waits (on another thread than the
// one that will free the process) takes the request with it: the process
// never gets it.
TEST_F(RealAppsTest, ARequestWhoseClientLeftWhileWaitingNeverReachesTheProcess) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	startWithOneProcess(2);
	string root = appRoot("wsgi");
	ASSERT_EQ("1", send(moduleRequest(app(root, "python"), "secret", { }, "GET",
		"/calls")).body);

	// The process is held by a paced answer until `release` exists.
	string release = apps->file("release");
	int busy = harness->connectUnix();
	writeAll(busy, moduleRequest(app(root, "python"), "secret", { }, "GET",
		"/paced?" + release));
	auto readUntil = [busy](string &got, const string &part) {
		for (int i = 0; i < 20 && got.find(part) == string::npos; i++) {
			got += readAtLeast(busy, 1);
		}
		return got.find(part) != string::npos;
	};
	string answer;
	ASSERT_TRUE(readUntil(answer, "first ")) << answer;
	int gone = harness->connectUnix();
	writeAll(gone, moduleRequest(app(root, "python"), "secret", { }, "GET", "/calls"));
	ASSERT_TRUE(TestSupport::waitUntil([&]() { return harness->waitingCheckouts() == 1; }, 10000));
	close(gone);
	ASSERT_TRUE(TestSupport::waitUntil([&]() { return harness->waitingCheckouts() == 0; }, 10000));

	TestSupport::writeFile(release, "");
	EXPECT_TRUE(readUntil(answer, "second")) << answer;
	close(busy);
	EXPECT_EQ("3", send(moduleRequest(app(root, "python"), "secret", { }, "GET",
		"/calls")).body);
}

TEST_F(RealAppsTest, NodeAppAnswersAndEchoesAnUpgradedConnection) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("node");
	// Node requires a Host header from HTTP/1.1 clients.
	Response get = send(moduleRequest(app(root, "nodejs"), "secret", { { "Host", "x" } }));
	EXPECT_EQ(200, get.status);
	EXPECT_EQ("hello from node", get.body);

	HeaderList upgrade = { { "Host", "x" }, { "Connection", "Upgrade" }, { "Upgrade", "echo" } };
	const string head = "HTTP/1.1 101 Switching Protocols\r\n";

	// The client closes: its end of file reaches the application, which
	// ends the echo, and the client then reads end of file.
	int fd = harness->connectUnix();
	writeAll(fd, moduleRequest(app(root, "nodejs"), "secret", upgrade, "GET", "/ws"));
	string answer = readAtLeast(fd, head.size());
	ASSERT_EQ(0u, answer.find(head)) << answer;
	while (answer.find("\r\n\r\n") == string::npos) {
		answer += readAtLeast(fd, 1);
	}
	EXPECT_EQ(answer.size(), answer.find("\r\n\r\n") + 4) << answer;
	for (const char *message: { "ping", "a longer message" }) {
		writeAll(fd, message);
		EXPECT_EQ(message, readAtLeast(fd, strlen(message)));
	}
	shutdown(fd, SHUT_WR);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);

	// The application closes: the client reads the echo, then end of file.
	fd = harness->connectUnix();
	writeAll(fd, moduleRequest(app(root, "nodejs"), "secret", upgrade, "GET", "/echo-once"));
	answer = readAtLeast(fd, head.size());
	ASSERT_EQ(0u, answer.find(head)) << answer;
	size_t headEnd;
	while ((headEnd = answer.find("\r\n\r\n")) == string::npos) {
		answer += readAtLeast(fd, 1);
	}
	writeAll(fd, "once");
	string rest = answer.substr(headEnd + 4);
	rest += readAtLeast(fd, 4 - rest.size());
	EXPECT_EQ("once", rest);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
	EXPECT_EQ(1u, harness->processes().size());
}

} // namespace
