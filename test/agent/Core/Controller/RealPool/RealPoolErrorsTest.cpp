// Checkout errors through the real application pool: an application that
// fails at import gets the spawn-error pages, a spawn that raises an
// internal error the other-exception page, a request queue that is full
// while the only process spawns the overflow page, and a process that
// cannot be connected to after its spawn the gateway timeout. The pages' texts
// and the friendly-page matrix are the test pool's rows
// (ErrorResponsesTest, sharing ErrorPageChecks); these show that real
// errors reach them.
#include <pwd.h>
#include <unistd.h>
#include <string>
#include "Core/Controller/ControllerTexts.h"
#include "ErrorPageChecks.h"
#include "RealPoolFixture.h"

using namespace ControllerTest;
using namespace std;

namespace {

const char FAILING_APP[] =
	"raise RuntimeError('fixture failed at import')\n";

// Sleeps at import, so that its one process spawns for a while.
const char SLOW_APP[] =
	"import time\n"
	"time.sleep(2)\n"
	"def application(environ, start_response):\n"
	"    start_response('200 OK', [('Content-Length', '2')])\n"
	"    return [b'ok']\n";

// A generic application on PORT whose listener stops answering once the
// spawn's check has connected: "refuse" accepts that one connection and
// closes the listener; "ignore" listens with a backlog of 0 and never
// accepts, so the check's connection fills the queue, and closes the
// listener once the test creates the file "release" in its directory (the
// retries are then refused rather than each waiting for its timeout).
// Exits at the end of its standard input.
const char RAW_APP[] =
	"import os, socket, sys, time\n"
	"listener = socket.socket()\n"
	"listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
	"listener.bind(('127.0.0.1', int(os.environ['PORT'])))\n"
	"listener.listen(0)\n"
	"if sys.argv[1] == 'refuse':\n"
	"    listener.accept()[0].close()\n"
	"else:\n"
	"    while not os.path.exists('release'):\n"
	"        time.sleep(0.05)\n"
	"listener.close()\n"
	"sys.stdin.read()\n";

struct RealPoolErrorsTest: public RealPoolFixture { };

TEST_F(RealPoolErrorsTest, AnAppFailingAtImportGetsTheSpawnErrorPage) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	struct Case {
		const char *name;
		HeaderList secure;
		int status;
		bool detailed;
	} cases[] = {
		{ "production", { }, 500, false },
		{ "status header", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "503" } }, 503, false },
		{ "development", { { "CORVANE_APP_ENV", "development" } }, 500, true },
	};
	start();
	for (const Case &c: cases) {
		string root = appRoot("", { { "corvane_wsgi.py", FAILING_APP } });
		Response r = send(moduleRequest(app(root, "python", c.secure)));
		EXPECT_EQ(c.status, r.status) << c.name;
		EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("cache-control")) << c.name;
		EXPECT_EQ("text/html; charset=UTF-8", r.header("content-type")) << c.name;
		EXPECT_NE(string::npos, r.body.find("<html")) << c.name;
		// Both name the error; only the detailed page shows the
		// application's own output.
		EXPECT_NE(string::npos, r.body.find("fixture failed at import")) << c.name;
		EXPECT_EQ(c.detailed, r.body.find("corvane_wsgi.py") != string::npos)
			<< c.name << ": " << r.body;
	}
	EXPECT_TRUE(harness->processes().empty());
}

TEST_F(RealPoolErrorsTest, AnInternalSpawnErrorGetsTheOtherExceptionPage) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("wsgi");
	Response plain = send(moduleRequest(app(root, "python",
		{ { "CORVANE_RAISE_INTERNAL_ERROR", "true" } })));
	EXPECT_EQ(500, plain.status);
	EXPECT_EQ(Core::APP_NOT_STARTED_PAGE, plain.body);

	string other = appRoot("wsgi");
	Response friendly = send(moduleRequest(app(other, "python",
		{ { "CORVANE_RAISE_INTERNAL_ERROR", "true" },
		  { "CORVANE_FRIENDLY_ERROR_PAGES", "true" } })));
	EXPECT_EQ(500, friendly.status);
	EXPECT_EQ(0u, friendly.body.find(friendlyCheckoutErrorPageStart("An internal error!")))
		<< friendly.body;
	EXPECT_TRUE(harness->processes().empty());
}

TEST_F(RealPoolErrorsTest, AFullQueueWhileTheOnlyProcessSpawnsGetsTheOverflowPage) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	Json::Value config;
	config["pool"]["max"] = 1;
	start(config);
	string root = appRoot("", { { "corvane_wsgi.py", SLOW_APP } });
	HeaderList secure = { { "CORVANE_MAX_REQUEST_QUEUE_SIZE", "1" } };

	// The first request waits for the process being spawned and fills the
	// queue.
	int first = harness->connectUnix();
	writeAll(first, moduleRequest(app(root, "python", secure)));
	ASSERT_TRUE(TestSupport::waitUntil([this]() { return harness->waitingCheckouts() == 1; },
		3000));

	for (const QueueFullCase &c: queueFullCases()) {
		HeaderList extra = secure;
		extra.insert(extra.end(), c.secure.begin(), c.secure.end());
		Response r = send(moduleRequest(app(root, "python", extra), "secret", c.headers));
		expectQueueFullAnswer(r, c);
	}
	EXPECT_EQ(1u, harness->waitingCheckouts());

	// The queued request is served once the process is up.
	Response served = readResponse(first);
	close(first);
	EXPECT_EQ(200, served.status);
	EXPECT_EQ("ok", served.body);
	EXPECT_EQ(1u, harness->processes().size());
}

TEST_F(RealPoolErrorsTest, AProcessThatCannotBeConnectedToGetsTheGatewayTimeout) {
	SKIP_UNLESS_REAL_POOL_POSSIBLE();
	start();
	string root = appRoot("", { { "raw_app.py", RAW_APP } });
	HeaderList refusing = { { "CORVANE_APP_START_COMMAND", "/usr/bin/python3 raw_app.py refuse" },
		{ "CORVANE_APP_GROUP_NAME", root + "#refuse" }, { "CORVANE_APP_ROOT", root } };
	Response refused = send(moduleRequest(refusing));
	EXPECT_EQ(504, refused.status);
	string logText = logSinceStart();
	for (int i = 1; i <= 9; i++) {
		EXPECT_NE(string::npos, logText.find("); retrying (attempt " + to_string(i) + ")"))
			<< i;
	}
	EXPECT_EQ(string::npos, logText.find("retrying (attempt 10)"));
	EXPECT_EQ(1u, count(logText, "); giving up after too many retries"));

	HeaderList ignoring = { { "CORVANE_APP_START_COMMAND", "/usr/bin/python3 raw_app.py ignore" },
		{ "CORVANE_APP_GROUP_NAME", root + "#ignore" }, { "CORVANE_APP_ROOT", root },
		{ "CORVANE_APP_CONNECT_TIMEOUT", "1" } };
	// The listener stays until a connect has timed out, however long the
	// spawn took.
	int waiting = harness->connectUnix();
	writeAll(waiting, moduleRequest(ignoring));
	EXPECT_TRUE(TestSupport::waitUntil([this]() {
		return logSinceStart().find("Waiting on socket connect timed out") != string::npos;
	}, 30000));
	TestSupport::writeFile(root + "/release", "");
	Response timedOut = readResponse(waiting);
	close(waiting);
	EXPECT_EQ(504, timedOut.status);
	// One process each: retries check out the same process again.
	EXPECT_EQ(2u, harness->processes().size());
}

} // namespace
