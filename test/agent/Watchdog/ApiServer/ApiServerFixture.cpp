/*
 * Prepares the test process once and a watchdog API server for each test. The global environment
 * starts the qel library before logging and ends them in reverse order. Each test then logs to a
 * file in its own temporary directory until TearDown() puts logging back on standard error.
 */
#include "ApiServerFixture.h"
#include <sys/stat.h>
#include <csignal>
#include <LogFile.h>
#include <LoggingKit/Context.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

namespace WatchdogApiServerTest {

namespace {

class LoggingEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		// Writing to a socket that the peer has closed then returns an error instead of killing
		// the test process.
		signal(SIGPIPE, SIG_IGN);
		Json::Value config;
		config["level"] = "info";
		config["target"]["stderr"] = true;
		LoggingKit::initialize(config);
	}

	void TearDown() override {
		LoggingKit::shutdown();
		qel::shutdown();
	}
};

::testing::Environment *const loggingEnvironment =
	::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

Json::Value
account(const char *username, const char *password, const char *level) {
	Json::Value entry;
	entry["username"] = username;
	entry["password"] = password;
	entry["level"] = level;
	return entry;
}

} // namespace

void
setLogTarget(const Json::Value &target) {
	Json::Value updates;
	updates["target"] = target;
	TestSupport::changeLogConfig(updates);
}

void
setLogLevel(const char *level) {
	Json::Value updates;
	updates["level"] = level;
	TestSupport::changeLogConfig(updates);
}


/***** WatchdogApiServerTest *****/

void
WatchdogApiServerTest::SetUp() {
	// Children running as other users must be able to pass through the directory to reach the
	// socket.
	ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
	socketPath = dir.file("watchdog_api");
	logFile = dir.file("watchdog.log");
	setLogTarget(logFile);
	setLogLevel("info");

	Json::Value config;
	config["fd_passing_password"] = "fdpass";
	config["authorizations"].append(account("admin", "secret", "full"));
	config["authorizations"].append(account("ro_admin", "ropass", "readonly"));
	startApiServer([&](ServerKit::Context *context, const Watchdog::ApiServer::Schema &schema) {
		return new Server(context, schema, config);
	}, nullptr, "WatchdogApiServerTest");
}

void
WatchdogApiServerTest::TearDown() {
	// The server stops first, so it no longer runs while the log target changes.
	stopServer();
	Json::Value stderrTarget;
	stderrTarget["stderr"] = true;
	setLogTarget(stderrTarget);
	setLogLevel("info");
}

} // namespace WatchdogApiServerTest
