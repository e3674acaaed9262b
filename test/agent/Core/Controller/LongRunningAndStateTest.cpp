// The controller's calls for the core: disconnecting the upgraded clients
// of a process that goes away, its state reports, and the two phases of a
// live configuration change, on real controllers and loops.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"
#include "ScriptedApp.h"

using namespace ControllerTest;
using namespace std;

namespace {

const string UPGRADE_HEAD = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
	"Connection: Upgrade\r\n\r\n";

// The peer has closed (or reset) the connection within a moment.
bool
closedSoon(int fd, int msec = 1000) {
	// A close shows as a read of 0 and a reset as -1, and both count. Data that arrives instead
	// counts as still open, and up to 4096 bytes of it are consumed, so drain what is expected
	// first.
	struct pollfd pfd = { fd, POLLIN, 0 };
	if (poll(&pfd, 1, msec) != 1) {
		return false;
	}
	char buf[4096];
	return ::read(fd, buf, sizeof(buf)) <= 0;
}

// Reads whatever arrives within half a second.
string
drain(int fd) {
	string result;
	char buf[65536];
	struct pollfd pfd = { fd, POLLIN, 0 };
	// The 500 ms start again after each chunk, so this ends after half a second of silence, at end
	// of file or on an error. On a connection that stays open, each call costs at least that half
	// second.
	while (poll(&pfd, 1, 500) == 1) {
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		result.append(buf, n);
	}
	return result;
}

// The harness is stopped before the scripted application goes away, in TearDown and by the order
// of the members, so controllers do not outlive the application they are connected to.
struct LongRunningAndStateTest: public testing::Test {
	std::unique_ptr<LogFile> log { new LogFile("info") };
	std::unique_ptr<ScriptedApp> app { new ScriptedApp() };
	std::unique_ptr<ControllerHarness> harness;

	void start() {
		harness.reset(new ControllerHarness(Json::Value(Json::objectValue)));
		// Set before start(), so that the pool knows the scripted application before the first
		// request can arrive.
		harness->pool->appAddresses = { app->address() };
		harness->start();
	}

	void TearDown() override {
		harness.reset();
		app.reset();
	}

	// Pool options are cached per group: a group of its own for each
	// setting.
	static string request(const string &path, const HeaderList &extraSecure = HeaderList(),
		const HeaderList &headers = HeaderList())
	{
		// Any extra header selects the same second group, so one test can use just one set of
		// extra headers. A second, different set would need another group name.
		string group = extraSecure.empty() ? "lr" : "lr-kept";
		HeaderList secure = { { "CORVANE_APP_GROUP_NAME", group },
			{ "CORVANE_APP_ROOT", "/srv/lr" }, { "CORVANE_APP_TYPE", "python" } };
		secure.insert(secure.end(), extraSecure.begin(), extraSecure.end());
		return moduleRequest(secure, "secret", headers, "GET", path);
	}

	// A client whose request was upgraded and echoes through the app.
	int openUpgraded(const HeaderList &extraSecure = HeaderList()) {
		int fd = harness->connectTcp();
		writeAll(fd, request("/ws", extraSecure,
			{ { "Connection", "Upgrade" }, { "Upgrade", "websocket" } }));
		// The first 12 characters are exactly "HTTP/1.1 101". The drain also takes the rest of the
		// head, so the echo below can be compared as a whole.
		EXPECT_EQ(drain(fd).compare(0, 12, "HTTP/1.1 101"), 0);
		writeAll(fd, "ping");
		EXPECT_EQ(drain(fd), "ping");
		return fd;
	}

	void disconnect(const string &gupid) {
		// Runs on the controller's own loop, because the call changes client state that the loop
		// also uses.
		harness->onLoop(0, [&]() {
			harness->controller(0).disconnectLongRunningConnections(gupid);
		});
	}

	// Reports the active clients of controller 0. The list is walked on its loop, since clients
	// may be added or removed there at any moment.
	Json::Value clientStates() {
		Json::Value result(Json::arrayValue);
		harness->onLoop(0, [&]() {
			Core::Controller &c = harness->controller(0);
			Core::Client *client;
			TAILQ_FOREACH (client, &c.activeClients, nextClient.activeOrDisconnectedClient) {
				result.append(c.inspectClientStateAsJson(client));
			}
		});
		return result;
	}
};

// Four clients share one controller: an upgraded one, an upgraded one that opted out by header,
// one in the middle of an ordinary response, and one that has sent no request. Just the first may
// be disconnected.
TEST_F(LongRunningAndStateTest, DisconnectsOnlyUpgradedClientsOfThatProcess) {
	app->script("/ws", UPGRADE_HEAD, ScriptedApp::ECHO_INPUT);
	app->script("/held", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234",
		ScriptedApp::KEEP);
	start();
	int upgraded = openUpgraded();
	int kept = openUpgraded({ { "CORVANE_ABORT_WEBSOCKETS_ON_PROCESS_SHUTDOWN", "false" } });
	int plain = harness->connectTcp();
	writeAll(plain, request("/held"));
	// The head promises 10 bytes and the application sends 5, so this response is still in
	// progress when the disconnect calls come.
	EXPECT_NE(drain(plain).find("01234"), string::npos);
	int idle = harness->connectTcp();

	// A process identifier that no session has must leave even the upgraded client connected.
	disconnect("another-gupid");
	EXPECT_FALSE(closedSoon(upgraded, 300));

	// Every test session has gupid "gupid-4242".
	disconnect("gupid-4242");
	EXPECT_TRUE(closedSoon(upgraded));
	EXPECT_FALSE(closedSoon(kept, 300));
	EXPECT_FALSE(closedSoon(plain, 300));
	EXPECT_FALSE(closedSoon(idle, 300));
	writeAll(kept, "still");
	// An echo shows that the tunnel still works in both directions, which an open socket alone
	// would not.
	EXPECT_EQ(drain(kept), "still");
	EXPECT_NE(log->read().find("] Disconnecting client 1-"), string::npos);
	EXPECT_NE(log->read().find("/ws"), string::npos);
	for (int fd: { upgraded, kept, plain, idle }) {
		close(fd);
	}
}

TEST_F(LongRunningAndStateTest, RequestReportOfAnUpgradedRequestShowsItsSession) {
	app->script("/ws", UPGRADE_HEAD, ScriptedApp::ECHO_INPUT);
	start();
	int fd = openUpgraded();
	Json::Value states = clientStates();
	ASSERT_EQ(states.size(), 1u);
	EXPECT_TRUE(states[0].isMember("connected_at"));
	// A reference into `states`, which therefore has to stay alive while `req` is used.
	const Json::Value &req = states[0]["current_request"];
	EXPECT_TRUE(req.isMember("started_at"));
	EXPECT_FALSE(req["sticky_session"].asBool());
	EXPECT_FALSE(req.isMember("sticky_session_id"));
	EXPECT_EQ(req["session"]["pid"].asInt(), 4242);
	EXPECT_EQ(req["session"]["gupid"].asString(), "gupid-4242");
	// Checks that the flags are present as booleans; their values are left open.
	for (const char *flag: { "dechunk_response", "request_body_buffering", "https" }) {
		EXPECT_TRUE(req["flags"][flag].isBool()) << flag;
	}
	EXPECT_EQ(req["app_response_http_state"].asString(), "UPGRADED");
	EXPECT_EQ(req["app_response_http_major"].asInt(), 1);
	EXPECT_TRUE(req.isMember("app_source_state"));
	EXPECT_TRUE(req.isMember("app_sink_state"));
	close(fd);
}

TEST_F(LongRunningAndStateTest, RequestReportWhileWaitingForTheCheckout) {
	start();
	// A held checkout keeps the request in the state before it has a session, for as long as the
	// test needs.
	harness->pool->answer = TestPool::HOLD;
	int fd = harness->connectTcp();
	writeAll(fd, request("/waiting"));
	for (int i = 0; i < 100 && harness->pool->heldCount() == 0; i++) {
		usleep(20000);
	}
	ASSERT_EQ(harness->pool->heldCount(), 1u);
	// Copied, not referenced: the array returned by clientStates() is gone at the end of this
	// statement.
	Json::Value req = clientStates()[0]["current_request"];
	EXPECT_EQ(req["state"].asString(), "CHECKING_OUT_SESSION");
	EXPECT_TRUE(req["session_checkout_try"].isInt());
	// Without a session there is no application response either, so the report leaves both members
	// out instead of giving empty ones.
	EXPECT_FALSE(req.isMember("session"));
	EXPECT_FALSE(req.isMember("app_response_http_state"));
	close(fd);
}

TEST_F(LongRunningAndStateTest, TurbocachingReportHasNumericRatios) {
	start();
	Json::Value state;
	harness->onLoop(0, [&]() { state = harness->controller(0).inspectStateAsJson(); });
	ASSERT_TRUE(state.isMember("turbocaching"));
	// No request has been made, so there is nothing to divide by, and the ratio must still be the
	// number 0.0.
	EXPECT_TRUE(state["turbocaching"]["hit_ratio"].isDouble());
	EXPECT_EQ(state["turbocaching"]["hit_ratio"].asDouble(), 0.0);
	EXPECT_EQ(state["turbocaching"]["store_success_ratio"].asDouble(), 0.0);
	// The JSON text stays parseable: no NaN or infinity.
	Json::Value reparsed;
	std::istringstream in(state.toStyledString());
	EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &reparsed, nullptr));

	// The state is switched off and back on within one callback, so no other work on this loop
	// sees the cache disabled.
	harness->onLoop(0, [&]() {
		harness->controller(0).turboCaching.state = Core::TurboCaching::DISABLED;
		state = harness->controller(0).inspectStateAsJson();
		harness->controller(0).turboCaching.state = Core::TurboCaching::ENABLED;
	});
	EXPECT_FALSE(state.isMember("turbocaching"));
}

TEST_F(LongRunningAndStateTest, ConfigChangePreparesWithoutTouchingAndCommitsBySwapping) {
	start();
	Core::Controller &c = harness->controller(0);
	bool ok = true;
	vector<ConfigKit::Error> errors;
	Core::ControllerConfigChangeRequest bad;
	Json::Value invalid;
	// Text where a number is required, so the preparing phase must refuse it and name the key.
	invalid["default_max_requests"] = "many";
	harness->onLoop(0, [&]() { ok = c.prepareConfigChange(invalid, errors, bad); });
	EXPECT_FALSE(ok);
	ASSERT_FALSE(errors.empty());
	EXPECT_NE(errors[0].getMessage().find("default_max_requests"), string::npos);
	// A refused change must leave the change request without a new configuration, so there is
	// nothing to commit by mistake.
	EXPECT_EQ(bad.mainConfig, nullptr);

	Core::ControllerConfigChangeRequest good;
	Json::Value updates;
	updates["show_version_in_header"] = false;
	// The vector is used again, so the errors of the refused change are removed first.
	errors.clear();
	Core::ControllerRequestConfigPtr before = c.requestConfig;
	harness->onLoop(0, [&]() { ok = c.prepareConfigChange(updates, errors, good); });
	ASSERT_TRUE(ok);
	// Preparing builds the new record inside the change request; until the commit the controller
	// keeps the same record, by value and by pointer.
	EXPECT_TRUE(c.requestConfig->showVersionInHeader);
	EXPECT_EQ(c.requestConfig, before);
	harness->onLoop(0, [&]() { c.commitConfigChange(good); });
	EXPECT_FALSE(c.requestConfig->showVersionInHeader);
	// The old record stays with the change request.
	EXPECT_EQ(good.requestConfig, before);
	EXPECT_EQ(c.getThreadNumber(), 1u);
}

} // namespace
