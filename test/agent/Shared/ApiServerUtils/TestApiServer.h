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
#include <ApiServerTestLoop.h>
#include <ApiTestClient.h>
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
// "/unprocessable" (422 with the query string), "/throw_traced" and
// "/throw_plain" (a route that throws a traced exception, or a plain
// std::exception); anything else 404. Requests begin and exceptions of a
// route are handled by the helpers that the agents' servers use.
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

class ApiServerTest: public ::testing::Test,
	protected TestSupport::ApiServerTestLoop<TestApiServer, TestApiServerSchema>
{
protected:
	TestSupport::TempDir dir;

	void SetUp() override;
	void TearDown() override;

	// Builds the server, lets `setup` configure it and starts the loop.
	void startServer(const std::function<void(TestApiServer &)> &setup = nullptr);
};

// The process-wide logging context of the test executable, with its target
// at a file; tests point it elsewhere through setLogTarget().
std::string defaultLogFile();
void setLogTarget(const Json::Value &target);
Json::Value currentLogTarget();

} // namespace ApiServerUtilsTest

#endif
