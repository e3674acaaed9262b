// A running watchdog API server for the tests: the real server on a
// background event loop, listening on a Unix socket and on a loopback TCP
// port, with two accounts ("admin" full, "ro_admin" read-only) and the
// fd-passing password "fdpass". Requests go over real sockets, also from
// forked children running as the test accounts.
#ifndef _CORVANE_TEST_WATCHDOG_API_SERVER_FIXTURE_H_
#define _CORVANE_TEST_WATCHDOG_API_SERVER_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>
#include <functional>
#include <memory>
#include <string>
#include <ApiTestClient.h>
#include <BackgroundEventLoop.h>
#include <FileDescriptor.h>
#include <ServerKit/Context.h>
#include <TestSupport.h>
#include "Watchdog/ApiServer.h"

namespace WatchdogApiServerTest {

typedef TestSupport::ApiResponse Response;
using TestSupport::basicAuth;
using TestSupport::lookupTestUser;
using TestSupport::makeRequest;
using TestSupport::readUntilEof;
using TestSupport::writeAll;

class WatchdogApiServerTest: public ::testing::Test {
protected:
	typedef Watchdog::ApiServer::ApiServer Server;

	TestSupport::TempDir dir;
	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<Watchdog::ApiServer::Schema> schema;
	std::unique_ptr<Server> server;
	std::unique_ptr<EventFd> exitEvent;
	std::string socketPath;
	std::string logFile;
	unsigned short port = 0;
	int listenFds[2] = { -1, -1 };

	void SetUp() override;
	void TearDown() override;

	void stopServer();
	void onLoop(const std::function<void()> &func);
	void waitUntil(const std::function<bool()> &condition);

	int connectTcp();
	int connectUnix();
	Response requestOverTcp(const std::string &request);
	Response requestOverUnix(const std::string &request);
	// From a child process running as `user`.
	Response requestOverUnixAs(const std::string &user, const std::string &request);
	bool exitEventNotified();
};

void setLogTarget(const Json::Value &target);
void setLogLevel(const char *level);
using TestSupport::readFile;

} // namespace WatchdogApiServerTest

#endif
