/*
 * Sets up process-wide logging for the test executable and provides a small API server whose
 * routes call the shared API helpers. A request enters at onRequestBegin(), which hands it to
 * apiServerBeginRequest(); from the callback given there, route() picks a helper by path, builds a
 * JSON reply of its own or throws. The server decides who may use the pool from its sets poolUids
 * and poolKeys. ApiServerTest stops the server after a test and points logging back to the shared
 * file before and after it.
 */
#include "TestApiServer.h"
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <Exceptions.h>
#include <LogFile.h>
#include <LoggingKit/Context.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include "Shared/ApiServerUtils.h"

namespace ApiServerUtilsTest {

using namespace ApiServerUtils;
using MemoryKit::mbuf;


/***** The logging context of the executable *****/

namespace {

// Empty until LoggingEnvironment::SetUp() has run, so defaultLogFile() gives the intended path
// only from then on.
std::string logDir;

// Registered by the static initializer below, so linking this code in is enough to have it run
// around all the tests. GoogleTest takes ownership of the object.
class LoggingEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		// Without this, a write to a peer that has already closed its connection would end the
		// whole test process; now it returns an error to the caller.
		signal(SIGPIPE, SIG_IGN);
		// An array and not a pointer to the literal, since mkdtemp() writes the final name over
		// the X's.
		char templ[] = "/tmp/api-server-utils-log.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(templ));
		logDir = templ;
		Json::Value config;
		config["level"] = "debug";
		config["target"] = defaultLogFile();
		LoggingKit::initialize(config);
	}

	void TearDown() override {
		LoggingKit::shutdown();
		qel::shutdown();
		std::string command = "rm -rf '" + logDir + "'";
		ASSERT_EQ(0, system(command.c_str()));
	}
};

::testing::Environment *const loggingEnvironment =
	::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

} // namespace

std::string
defaultLogFile() {
	return logDir + "/test.log";
}

void
setLogTarget(const Json::Value &target) {
	Json::Value updates;
	updates["target"] = target;
	TestSupport::changeLogConfig(updates);
}

Json::Value
currentLogTarget() {
	return LoggingKit::context->getConfig()["target"];
}


/***** TestApiServer *****/

bool
TestApiServer::authorizeByUid(uid_t uid) const {
	return uid == 0 || uid == geteuid() || poolUids.count(uid) > 0;
}

bool
TestApiServer::authorizeByApiKey(const ApplicationPool2::ApiKey &key) const {
	return key.isSuper() || poolKeys.count(key.toStaticString().toString()) > 0;
}

unsigned int
TestApiServer::getClientName(const TestApiClient *client, char *buf, size_t size) const {
	std::string name = "Test." + std::to_string(client->number);
	// One byte is kept for the terminator, so size must be at least 1. With size 6, "Test.12" is
	// cut to "Test." and 5 is returned, not counting the terminator.
	size_t length = std::min(name.size(), size - 1);
	memcpy(buf, name.data(), length);
	buf[length] = '\0';
	return length;
}

void
TestApiServer::onRequestBegin(TestApiClient *client, TestApiRequest *req) {
	ParentClass::onRequestBegin(client, req);
	// Routing runs inside the helper's callback, so an exception thrown by a route reaches the
	// helper first.
	apiServerBeginRequest(this, client, req, [&]() {
		route(client, req, req->getPathWithoutQueryString());
	});
}

void
TestApiServer::route(TestApiClient *client, TestApiRequest *req, const StaticString &path) {
	if (path == "/ping.json") {
		apiServerProcessPing(this, client, req);
	} else if (path == "/info.json") {
		apiServerProcessInfo(this, client, req);
	} else if (path == "/version.json") {
		apiServerProcessInfo(this, client, req, [](Json::Value &doc) {
			doc["extra"] = true;
		});
	} else if (path == "/shutdown.json") {
		apiServerProcessShutdown(this, client, req);
	} else if (path == "/backtraces.txt") {
		apiServerProcessBacktraces(this, client, req);
	} else if (path == "/reopen_logs.json") {
		apiServerProcessReopenLogs(this, client, req);
	} else if (path == "/reinherit_logs.json") {
		apiServerProcessReinheritLogs(this, client, req, instanceDir, fdPassingPassword,
			reinheritTimeout);
	} else if (path == "/rights.json") {
		processRights(client, req);
	} else if (path == "/basic.json") {
		processBasic(client, req);
	} else if (path == "/too_large") {
		apiServerRespondWith413(this, client, req);
	} else if (path == "/unprocessable") {
		apiServerRespondWith422(this, client, req, req->getQueryString());
	} else if (path == "/throw_traced") {
		// This route throws with a trace point in scope and the next one throws a plain standard
		// exception, so tests can provoke both kinds.
		TRACE_POINT_WITH_DATA("throwing route");
		throw RuntimeException("traced failure");
	} else if (path == "/throw_plain") {
		throw std::runtime_error("plain failure");
	} else {
		apiServerRespondWith404(this, client, req);
	}
}

void
TestApiServer::processRights(TestApiClient *client, TestApiRequest *req) {
	Authorization auth(authorize(this, client, req));
	Json::Value doc;
	doc["uid"] = auth.uid;
	doc["api_key"] = auth.apiKey.toStaticString().toString();
	doc["read_pool"] = auth.mayReadPool;
	doc["modify_pool"] = auth.mayModifyPool;
	doc["inspect_state"] = auth.mayInspectState;
	doc["administer"] = auth.mayAdminister;
	// Asked again through the shortcut functions, so that one reply shows whether they agree with
	// the full Authorization.
	doc["inspect_shortcut"] = authorizeStateInspectionOperation(this, client, req);
	doc["admin_shortcut"] = authorizeAdminOperation(this, client, req);
	replyJson(client, req, doc);
}

void
TestApiServer::processBasic(TestApiClient *client, TestApiRequest *req) {
	// The word "unset" comes back in the reply if the parser leaves its outputs untouched, for
	// instance when it finds no usable header.
	std::string username = "unset", password = "unset";
	Json::Value doc;
	doc["found"] = parseBasicAuthHeader(req, username, password);
	doc["username"] = username;
	doc["password"] = password;
	replyJson(client, req, doc);
}

void
TestApiServer::replyJson(TestApiClient *client, TestApiRequest *req, const Json::Value &doc) {
	apiServerReplyNoCache(this, client, req, 200, doc.toStyledString(), JSON_CONTENT_TYPE);
}

// Bodies are of no use to these routes: consumed and ignored, also when
// the request is still waiting for an internal request.
ServerKit::Channel::Result
TestApiServer::onRequestBody(TestApiClient *, TestApiRequest *, const mbuf &buffer, int) {
	return ServerKit::Channel::Result(buffer.size(), false);
}


/***** ApiServerTest *****/

void
ApiServerTest::SetUp() {
	// Callers running as another user need search permission on the directory to reach the socket.
	ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
	socketPath = dir.file("api.sock");
	setLogTarget(defaultLogFile());
}

void
ApiServerTest::TearDown() {
	// The server stops before the target changes, so what it logs while stopping still goes to the
	// test's own target.
	stopServer();
	setLogTarget(defaultLogFile());
}

void
ApiServerTest::startServer(const std::function<void(TestApiServer &)> &setup) {
	startApiServer([](ServerKit::Context *context, const TestApiServerSchema &schema) {
		return new TestApiServer(context, schema);
	}, setup, "ApiServerTest");
}

} // namespace ApiServerUtilsTest
