// A small administrative API server for the tests of the shared API server
// operations: a ServerKit HTTP server whose routes lead to those operations,
// with the authorisation hooks that the operations require, listening on a
// Unix socket and on a loopback TCP port on its own event loop. The fixture
// ApiServerTest starts it and talks to it over real sockets, also from
// child processes running as other users.
#ifndef _CORVANE_TEST_API_SERVER_UTILS_TEST_API_SERVER_H_
#define _CORVANE_TEST_API_SERVER_UTILS_TEST_API_SERVER_H_

#include <gtest/gtest.h>
#include <sys/types.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <ApiTestClient.h>
#include <BackgroundEventLoop.h>
#include <FileDescriptor.h>
#include <ServerKit/Context.h>
#include <ServerKit/HttpServer.h>
#include <TestSupport.h>
#include "Shared/ApiAccountDatabase.h"
#include "Shared/ApiKey.h"

namespace ApiServerUtilsTest {

class TestApiRequest: public ServerKit::BaseHttpRequest {
public:
	ServerKit::HttpRequestLink<TestApiRequest> nextRequest;
};

typedef ServerKit::HttpClient<TestApiRequest> TestApiClient;

class TestApiServerSchema: public ServerKit::HttpServerSchema {
public:
	TestApiServerSchema()
		: ServerKit::HttpServerSchema(true)
	{
		finalize();
	}
};

// Routes: "/ping.json", "/info.json", "/version.json" (info with an added
// member "extra"), "/shutdown.json", "/backtraces.txt", "/reopen_logs.json",
// "/reinherit_logs.json" (with `instanceDir`, `fdPassingPassword` and
// `reinheritTimeout`), "/rights.json" (the caller's Authorization as JSON),
// "/basic.json" (parseBasicAuthHeader's result), "/too_large" (413),
// "/unprocessable" (422 with the query string); anything else 404.
// Exceptions of a route end the request with 500, as the agents' servers do.
class TestApiServer: public ServerKit::HttpServer<TestApiServer, TestApiClient> {
public:
	typedef ServerKit::HttpServer<TestApiServer, TestApiClient> ParentClass;

	// Set before the loop runs.
	ApiAccountUtils::ApiAccountDatabase accounts;
	// Besides 0 and the effective uid, the users that run "application
	// groups" and so may read and modify the pool.
	std::set<uid_t> poolUids;
	// The keys of "application groups".
	std::set<std::string> poolKeys;
	EventFd *exitEvent = nullptr;
	std::string instanceDir;
	std::string fdPassingPassword;
	unsigned long long reinheritTimeout = 60000000;

	TestApiServer(ServerKit::Context *context, const TestApiServerSchema &schema)
		: ParentClass(context, schema)
		{ }

	const ApiAccountUtils::ApiAccountDatabase &getApiAccountDatabase() const {
		return accounts;
	}

	bool authorizeByUid(uid_t uid) const;
	bool authorizeByApiKey(const ApplicationPool2::ApiKey &key) const;

	StaticString getServerName() const override {
		return "TestApiServer";
	}

	// "Test." and the client number, as the agents' servers name theirs.
	unsigned int getClientName(const TestApiClient *client, char *buf, size_t size)
		const override;

protected:
	void onRequestBegin(TestApiClient *client, TestApiRequest *req) override;
	ServerKit::Channel::Result onRequestBody(TestApiClient *client, TestApiRequest *req,
		const MemoryKit::mbuf &buffer, int errcode) override;

private:
	void route(TestApiClient *client, TestApiRequest *req, const StaticString &path);
	void processRights(TestApiClient *client, TestApiRequest *req);
	void processBasic(TestApiClient *client, TestApiRequest *req);
	void replyJson(TestApiClient *client, TestApiRequest *req, const Json::Value &doc);
};

typedef TestSupport::ApiResponse Response;
using TestSupport::basicAuth;
using TestSupport::lookupTestUser;
using TestSupport::makeRequest;
using TestSupport::readUntilEof;
using TestSupport::writeAll;

class ApiServerTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;
	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<TestApiServerSchema> schema;
	std::unique_ptr<TestApiServer> server;
	std::unique_ptr<EventFd> exitEvent;
	std::string socketPath;
	unsigned short port = 0;
	int listenFds[2] = { -1, -1 };

	void SetUp() override;
	void TearDown() override;

	// Builds the server, lets `setup` configure it and starts the loop.
	void startServer(const std::function<void(TestApiServer &)> &setup = nullptr);
	void stopServer();
	void onLoop(const std::function<void()> &func);
	// Polls on the loop thread; fails after a generous bound.
	void waitUntil(const std::function<bool()> &condition);

	// Sends `request` (a whole request; "Connection: close" is the caller's)
	// and reads until the server closes the connection.
	Response requestOverTcp(const std::string &request);
	Response requestOverUnix(const std::string &request);
	// The same over the Unix socket from a child process running as
	// `user` (a name; "" for the test's own user).
	Response requestOverUnixAs(const std::string &user, const std::string &request);

	int connectTcp();
	int connectUnix();

	bool exitEventNotified();
};

// The process-wide logging context of the test executable, with its target
// at a file; tests point it elsewhere through setLogTarget().
std::string defaultLogFile();
void setLogTarget(const Json::Value &target);
Json::Value currentLogTarget();

} // namespace ApiServerUtilsTest

#endif
