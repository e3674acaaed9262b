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
#include <ApiServerTestLoop.h>
#include <ApiTestClient.h>
#include <TestSupport.h>
#include "Watchdog/ApiServer.h"

namespace WatchdogApiServerTest {

typedef TestSupport::ApiResponse Response;
using TestSupport::basicAuth;
using TestSupport::lookupTestUser;
using TestSupport::makeRequest;
using TestSupport::readUntilEof;
using TestSupport::writeAll;

class WatchdogApiServerTest: public ::testing::Test,
	protected TestSupport::ApiServerTestLoop<Watchdog::ApiServer::ApiServer,
		Watchdog::ApiServer::Schema>
{
protected:
	typedef Watchdog::ApiServer::ApiServer Server;

	TestSupport::TempDir dir;
	std::string logFile;

	void SetUp() override;
	void TearDown() override;
};

void setLogTarget(const Json::Value &target);
void setLogLevel(const char *level);
using TestSupport::readFile;

} // namespace WatchdogApiServerTest

#endif
