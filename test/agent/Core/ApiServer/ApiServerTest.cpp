// The core's API server over a real pool, on its own event loop, talked to
// over a real Unix socket: names, start-up checks, request bodies (chunked
// limit, JSON errors, wrong member types), the pool modifications, and the
// accounts after a configuration change (and one whose password file
// cannot be read).
#include "PoolFixture.h"

#include <sys/stat.h>
#include <unistd.h>
#include <ApiTestClient.h>
#include <BackgroundEventLoop.h>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/Sockets.h>
#include <SafeLibev.h>
#include <ServerKit/Context.h>
#include "Core/ApiServer/ApiServer.h"

using namespace PoolTests;
using namespace std;
using TestSupport::ApiResponse;
using TestSupport::basicAuth;
using TestSupport::makeRequest;

namespace {

// Runs an API server on a background event loop while the test thread plays the client.
// makeServer() builds the loop, the ServerKit context and a server that is not yet initialized;
// startServer() adds the pool and the exit event, initializes, listens and only then starts the
// loop. From there on, calls on the server object go through bg->safe->runSync(), while requests
// arrive over the socket. stopServer() takes everything down again before the pool fixture does.
// Tests that call makeServer() directly own the result and must shut it down themselves.
class CoreApiServerTest: public PoolTest {
protected:
	// Declared before the objects that use it. Members are destroyed in reverse order, so the loop
	// goes last even when stopServer() returns early.
	unique_ptr<BackgroundEventLoop> bg;
	unique_ptr<ServerKit::Schema> contextSchema;
	unique_ptr<ServerKit::Context> serverContext;
	unique_ptr<Core::ApiServer::Schema> schema;
	unique_ptr<Core::ApiServer::ApiServer> server;
	unique_ptr<EventFd> exitEvent;
	string socketPath;
	// Owned by the fixture; -1 means there is nothing for stopServer() to close.
	int listenFd = -1;

	void TearDown() override {
		// The server was given the pool, so it must be finished before the base class takes the
		// pool down.
		stopServer();
		PoolTest::TearDown();
	}

	Json::Value accounts(const string &description) {
		// The file name comes from the length of the description: "first:" gives pw-6 and
		// "second:" gives pw-7. Two descriptions of equal length would share one file.
		string file = dir.file("pw-" + toString(description.size()));
		TestSupport::writeFile(file, "secret");
		Json::Value config;
		config["authorizations"].append(description + file);
		return config;
	}

	// The server is built on the fixture's context and schema, which a second call replaces, so an
	// earlier server must be gone by then.
	unique_ptr<Core::ApiServer::ApiServer> makeServer(const Json::Value &config) {
		bg.reset(new BackgroundEventLoop(false, true));
		contextSchema.reset(new ServerKit::Schema());
		serverContext.reset(new ServerKit::Context(*contextSchema, Json::Value()));
		serverContext->libev = bg->safe;
		serverContext->libuv = bg->libuvLoop;
		serverContext->initialize();
		schema.reset(new Core::ApiServer::Schema());
		return unique_ptr<Core::ApiServer::ApiServer>(
			new Core::ApiServer::ApiServer(serverContext.get(), *schema, config));
	}

	void startServer(const Json::Value &config = Json::Value()) {
		server = makeServer(config);
		exitEvent.reset(new EventFd(__FILE__, __LINE__, "test exit event"));
		// Both must be set before initialize(), which throws a RuntimeException when either is
		// missing.
		server->appPool = pool;
		server->exitEvent = exitEvent.get();
		server->initialize();
		socketPath = dir.file("api.sock");
		listenFd = createUnixServer(socketPath);
		// Lets a process of another account connect, which the account test relies on.
		chmod(socketPath.c_str(), 0777);
		server->listen(listenFd);
		// Started last, so that the set-up above does not run concurrently with the loop.
		bg->start("CoreApiServerTest");
	}

	void stopServer() {
		if (server == nullptr) {
			return;
		}
		if (bg->isStarted()) {
			bg->safe->runSync([this]() { server->shutdown(true); });
			// Shutdown may finish later than the call that asks for it. This polls up to 2000
			// times, 5 ms apart, so for about 10 seconds, and then stops the loop in either case.
			for (int i = 0; i < 2000; i++) {
				bool finished = false;
				bg->safe->runSync([&]() {
					finished = server->serverState
						== Core::ApiServer::ApiServer::FINISHED_SHUTDOWN;
				});
				if (finished) {
					break;
				}
				usleep(5000);
			}
			bg->stop();
		} else {
			// The loop was never started, so runSync() has no running loop to use and a direct
			// call has no competitor.
			server->shutdown(true);
		}
		// Users go before what they use: the server, then its context, then the loop.
		server.reset();
		serverContext.reset();
		bg.reset();
		if (listenFd != -1) {
			close(listenFd);
			listenFd = -1;
		}
	}

	ApiResponse request(const string &raw) {
		// Each request gets its own connection, with a receive timeout so that a silent server
		// cannot block the test forever.
		return TestSupport::requestOver(
			TestSupport::withReceiveTimeout(connectToUnixServer(socketPath)), raw);
	}

	ApiResponse post(const string &path, const string &body) {
		return request(makeRequest("POST", path,
			"Content-Length: " + toString(body.size()) + "\r\n", body));
	}

	// Getting a session makes sure that the pool has a process, which index 0 below needs. The
	// lock covers reading the process list.
	pid_t spawnedPid() {
		getSession(options()).release();
		PoolLock l(pool->syncher);
		return pool->getProcesses(false)[0]->getPid();
	}
};

} // namespace

TEST_F(CoreApiServerTest, NamesAndThreadNumbers) {
	unique_ptr<Core::ApiServer::ApiServer> s = makeServer(Json::Value());
	EXPECT_EQ("ApiServer", s->getServerName());
	// The number is made of the digits before the dash; what follows does not matter, so "2-"
	// gives 2. A missing dash, no digits, a leading letter or a number too large all give -1.
	struct Case { const char *name; int thread; } cases[] = {
		{ "1-17", 1 }, { "12-3", 12 }, { "2-", 2 }, { "abc", -1 }, { "-1", -1 },
		{ "1", -1 }, { "x1-2", -1 }, { "99999999999999-1", -1 }
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.thread, Core::ApiServer::ApiServer::extractThreadNumberFromClientName(c.name))
			<< c.name;
	}
	// stopServer() only knows the fixture's own server, so this local one is shut down here.
	s->shutdown(true);
}

TEST_F(CoreApiServerTest, InitializeNeedsPoolThenExitEvent) {
	unique_ptr<Core::ApiServer::ApiServer> s = makeServer(Json::Value());
	try {
		s->initialize();
		ADD_FAILURE() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("appPool must be non-NULL", e.what());
	}
	// The same object is tried again after the failure, now getting past the pool check to the
	// next one.
	s->appPool = pool;
	try {
		s->initialize();
		ADD_FAILURE() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("exitEvent must be non-NULL", e.what());
	}
	s->shutdown(true);
}

TEST_F(CoreApiServerTest, RestartAndDetachOnThePool) {
	startServer();
	pid_t pid = spawnedPid();
	EXPECT_EQ("{ \"restarted\": true }",
		post("/pool/restart_app_group.json", "{\"name\": \"app\", \"restart_method\": \"blocking\"}").body);
	EXPECT_TRUE(eventually([this]() { return pool->getProcessCount(false) == 1; }));
	{
		PoolLock l(pool->syncher);
		// Read again, because the restart may have replaced the process whose PID was read before.
		pid = pool->getProcesses(false)[0]->getPid();
	}
	ApiResponse detached = post("/pool/detach_process.json",
		"{\"pid\": " + toString(pid) + "}");
	EXPECT_EQ(200, detached.status);
	EXPECT_EQ("no-cache, no-store, must-revalidate", detached.header("Cache-Control"));
	EXPECT_EQ("{ \"detached\": true }", detached.body);
	// The same PID a second time: the process is no longer in the pool, which is a normal reply
	// and not an error.
	EXPECT_EQ("{ \"detached\": false }", post("/pool/detach_process.json",
		"{\"pid\": " + toString(pid) + "}").body);
}

TEST_F(CoreApiServerTest, BodyErrors) {
	startServer();
	// JSON that parses but has unusable contents gives 400, while JSON that does not parse gives
	// 422. A name of the wrong type counts as missing, an explicit null is not taken as the
	// default restart method, and comments are accepted.
	struct Case { const char *body; int status; const char *text; } cases[] = {
		{ "[1, 2]", 400, "Name required" },
		{ "{\"name\": [\"app\"]}", 400, "Name required" },
		{ "{\"name\": \"app\", \"restart_method\": null}", 400, "Unsupported restart method" },
		{ "{ // a comment\n \"name\": \"none\"}", 200, "{ \"restarted\": false }" },
		{ "{\"name\": ", 422, "" },
		{ "", 400, "Body required" },
	};
	for (const Case &c: cases) {
		ApiResponse response = post("/pool/restart_app_group.json", c.body);
		EXPECT_EQ(c.status, response.status) << c.body;
		EXPECT_NE(string::npos, response.body.find(c.text)) << c.body;
	}
	// A PID must be a whole number; fractions and booleans are refused, not converted.
	EXPECT_EQ(400, post("/pool/detach_process.json", "{\"pid\": 1.5}").status);
	EXPECT_EQ(400, post("/pool/detach_process.json", "{\"pid\": true}").status);
	// The server serves on.
	EXPECT_EQ(200, request(makeRequest("GET", "/ping.json")).status);
}

TEST_F(CoreApiServerTest, ChunkedBodyIsCutOffPastTheLimit) {
	startServer();
	string chunk(65536, ' ');
	string raw = "POST /pool/restart_app_group.json HTTP/1.1\r\nHost: localhost\r\n"
		"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
	for (int i = 0; i < 3; i++) {
		// Chunk sizes are hexadecimal: 10000 is 65536, the length of the chunk. Three of them make
		// 196608 bytes, which is past the limit.
		raw += "10000\r\n" + chunk + "\r\n";
	}
	raw += "0\r\n\r\n";
	EXPECT_EQ(413, request(raw).status);
	string small = "{\"name\": \"none\"}";
	string ok = "POST /pool/restart_app_group.json HTTP/1.1\r\nHost: localhost\r\n"
		"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
		+ integerToHex(small.size()) + "\r\n" + small + "\r\n0\r\n\r\n";
	EXPECT_EQ("{ \"restarted\": false }", request(ok).body);
}

// From an account that owns nothing, so that only the credentials count.
TEST_F(CoreApiServerTest, AccountsFollowACommittedConfigurationChange) {
	uid_t uid;
	gid_t gid;
	if (!TestSupport::lookupTestUser("cvn_test_b", uid, gid)) {
		GTEST_SKIP() << "needs root and the test account cvn_test_b";
	}
	// The other account must be able to pass through the directory to reach the socket.
	ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
	Json::Value config = accounts("first:");
	startServer(config);
	auto asStranger = [this](const string &raw) {
		return TestSupport::requestOverUnixAs(socketPath, "cvn_test_b", raw);
	};
	// Both accounts use the password "secret", so the two requests differ only in the user name.
	const string first = makeRequest("GET", "/ping.json", basicAuth("first:secret"));
	const string second = makeRequest("GET", "/ping.json", basicAuth("second:secret"));
	EXPECT_EQ(200, asStranger(first).status);
	EXPECT_EQ(401, asStranger(second).status);

	Json::Value updates = accounts("second:");
	bg->safe->runSync([&]() {
		vector<ConfigKit::Error> errors;
		Core::ApiServer::ConfigChangeRequest change;
		// A failed ASSERT only leaves this lambda, so the commit is skipped but the test goes on.
		ASSERT_TRUE(server->prepareConfigChange(updates, errors, change));
		server->commitConfigChange(change);
	});
	// The new list replaces the old one and is not merged with it, so the first account stops
	// working.
	EXPECT_EQ(401, asStranger(first).status);
	EXPECT_EQ(200, asStranger(second).status);
}

TEST_F(CoreApiServerTest, UnreadablePasswordFileRejectsAConfigurationChange) {
	startServer(accounts("first:"));
	Json::Value updates;
	updates["authorizations"].append("second:" + dir.file("no-such-password-file"));
	bg->safe->runSync([&]() {
		vector<ConfigKit::Error> errors;
		Core::ApiServer::ConfigChangeRequest change;
		// The file is read while the change is prepared, so a bad path is found before anything is
		// committed.
		EXPECT_FALSE(server->prepareConfigChange(updates, errors, change));
		EXPECT_NE(ConfigKit::toString(errors).find("no-such-password-file"), string::npos);
	});
}
