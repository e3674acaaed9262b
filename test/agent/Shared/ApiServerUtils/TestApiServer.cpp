#include "TestApiServer.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <IOTools/Sockets.h>
#include <LoggingKit/Context.h>
#include <SafeLibev.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include "Shared/ApiServerUtils.h"

namespace ApiServerUtilsTest {

using namespace ApiServerUtils;
using MemoryKit::mbuf;


/***** The logging context of the executable *****/

namespace {

std::string logDir;

class LoggingEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
		signal(SIGPIPE, SIG_IGN);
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
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	ASSERT_TRUE(LoggingKit::context->prepareConfigChange(updates, errors, request))
		<< ConfigKit::toString(errors);
	LoggingKit::context->commitConfigChange(request);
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
	size_t length = std::min(name.size(), size - 1);
	memcpy(buf, name.data(), length);
	buf[length] = '\0';
	return length;
}

void
TestApiServer::onRequestBegin(TestApiClient *client, TestApiRequest *req) {
	ParentClass::onRequestBegin(client, req);
	try {
		route(client, req, req->getPathWithoutQueryString());
	} catch (const std::exception &e) {
		SKC_LOG(::LoggingKit::ERROR, client, "Exception: " << e.what());
		if (!req->ended()) {
			req->wantKeepAlive = false;
			endRequest(&client, &req);
		}
	}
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
	doc["inspect_shortcut"] = authorizeStateInspectionOperation(this, client, req);
	doc["admin_shortcut"] = authorizeAdminOperation(this, client, req);
	replyJson(client, req, doc);
}

void
TestApiServer::processBasic(TestApiClient *client, TestApiRequest *req) {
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
	ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
	socketPath = dir.file("api.sock");
	setLogTarget(defaultLogFile());
}

void
ApiServerTest::TearDown() {
	stopServer();
	setLogTarget(defaultLogFile());
}

void
ApiServerTest::startServer(const std::function<void(TestApiServer &)> &setup) {
	bg.reset(new BackgroundEventLoop(false, true));
	contextSchema.reset(new ServerKit::Schema());
	context.reset(new ServerKit::Context(*contextSchema, Json::Value()));
	context->libev = bg->safe;
	context->libuv = bg->libuvLoop;
	context->initialize();
	schema.reset(new TestApiServerSchema());
	server.reset(new TestApiServer(context.get(), *schema));
	exitEvent.reset(new EventFd(__FILE__, __LINE__, "test exit event"));
	server->exitEvent = exitEvent.get();
	if (setup) {
		setup(*server);
	}
	server->initialize();

	int unixFd = createUnixServer(socketPath);
	ASSERT_EQ(0, chmod(socketPath.c_str(), 0777));
	server->listen(unixFd);
	int tcpFd = createTcpServer("127.0.0.1", 0);
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	ASSERT_EQ(0, getsockname(tcpFd, (struct sockaddr *) &addr, &len));
	port = ntohs(addr.sin_port);
	server->listen(tcpFd);
	listenFds[0] = unixFd;
	listenFds[1] = tcpFd;
	bg->start("ApiServerTest");
}

void
ApiServerTest::stopServer() {
	if (server == nullptr) {
		return;
	}
	onLoop([this]() {
		server->shutdown(true);
	});
	waitUntil([this]() {
		return server->serverState == TestApiServer::FINISHED_SHUTDOWN;
	});
	bg->stop();
	server.reset();
	context.reset();
	bg.reset();
	exitEvent.reset();
	for (int &fd: listenFds) {
		if (fd != -1) {
			close(fd);
			fd = -1;
		}
	}
}

void
ApiServerTest::onLoop(const std::function<void()> &func) {
	bg->safe->runSync(func);
}

void
ApiServerTest::waitUntil(const std::function<bool()> &condition) {
	for (int i = 0; i < 2000; i++) {
		bool done = false;
		onLoop([&]() {
			done = condition();
		});
		if (done) {
			return;
		}
		usleep(5000);
	}
	FAIL() << "condition not reached";
}

int
ApiServerTest::connectTcp() {
	return TestSupport::withReceiveTimeout(connectToTcpServer("127.0.0.1", port));
}

int
ApiServerTest::connectUnix() {
	return TestSupport::withReceiveTimeout(connectToUnixServer(socketPath));
}

Response
ApiServerTest::requestOverTcp(const std::string &request) {
	return TestSupport::requestOver(connectTcp(), request);
}

Response
ApiServerTest::requestOverUnix(const std::string &request) {
	return TestSupport::requestOver(connectUnix(), request);
}

Response
ApiServerTest::requestOverUnixAs(const std::string &user, const std::string &request) {
	return TestSupport::requestOverUnixAs(socketPath, user, request);
}

bool
ApiServerTest::exitEventNotified() {
	struct timeval timeout = { 0, 0 };
	fd_set fds;
	FD_ZERO(&fds);
	FD_SET(exitEvent->fd(), &fds);
	return select(exitEvent->fd() + 1, &fds, nullptr, nullptr, &timeout) == 1;
}

} // namespace ApiServerUtilsTest
