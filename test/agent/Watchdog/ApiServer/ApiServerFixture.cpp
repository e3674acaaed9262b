#include "ApiServerFixture.h"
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

namespace WatchdogApiServerTest {

namespace {

class LoggingEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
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
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	ASSERT_TRUE(LoggingKit::context->prepareConfigChange(updates, errors, request))
		<< ConfigKit::toString(errors);
	LoggingKit::context->commitConfigChange(request);
}

void
setLogLevel(const char *level) {
	Json::Value updates;
	updates["level"] = level;
	std::vector<ConfigKit::Error> errors;
	LoggingKit::ConfigChangeRequest request;
	ASSERT_TRUE(LoggingKit::context->prepareConfigChange(updates, errors, request));
	LoggingKit::context->commitConfigChange(request);
}


/***** WatchdogApiServerTest *****/

void
WatchdogApiServerTest::SetUp() {
	ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
	socketPath = dir.file("watchdog_api");
	logFile = dir.file("watchdog.log");
	setLogTarget(logFile);
	setLogLevel("info");

	bg.reset(new BackgroundEventLoop(false, true));
	contextSchema.reset(new ServerKit::Schema());
	context.reset(new ServerKit::Context(*contextSchema, Json::Value()));
	context->libev = bg->safe;
	context->libuv = bg->libuvLoop;
	context->initialize();
	schema.reset(new Watchdog::ApiServer::Schema());
	Json::Value config;
	config["fd_passing_password"] = "fdpass";
	config["authorizations"].append(account("admin", "secret", "full"));
	config["authorizations"].append(account("ro_admin", "ropass", "readonly"));
	server.reset(new Server(context.get(), *schema, config));
	exitEvent.reset(new EventFd(__FILE__, __LINE__, "test exit event"));
	server->exitEvent = exitEvent.get();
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
	bg->start("WatchdogApiServerTest");
}

void
WatchdogApiServerTest::TearDown() {
	stopServer();
	Json::Value stderrTarget;
	stderrTarget["stderr"] = true;
	setLogTarget(stderrTarget);
	setLogLevel("info");
}

void
WatchdogApiServerTest::stopServer() {
	if (server == nullptr) {
		return;
	}
	onLoop([this]() {
		server->shutdown(true);
	});
	waitUntil([this]() {
		return server->serverState == Server::FINISHED_SHUTDOWN;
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
WatchdogApiServerTest::onLoop(const std::function<void()> &func) {
	bg->safe->runSync(func);
}

void
WatchdogApiServerTest::waitUntil(const std::function<bool()> &condition) {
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
WatchdogApiServerTest::connectTcp() {
	return TestSupport::withReceiveTimeout(connectToTcpServer("127.0.0.1", port));
}

int
WatchdogApiServerTest::connectUnix() {
	return TestSupport::withReceiveTimeout(connectToUnixServer(socketPath));
}

Response
WatchdogApiServerTest::requestOverTcp(const std::string &request) {
	return TestSupport::requestOver(connectTcp(), request);
}

Response
WatchdogApiServerTest::requestOverUnix(const std::string &request) {
	return TestSupport::requestOver(connectUnix(), request);
}

Response
WatchdogApiServerTest::requestOverUnixAs(const std::string &user, const std::string &request) {
	return TestSupport::requestOverUnixAs(socketPath, user, request);
}

bool
WatchdogApiServerTest::exitEventNotified() {
	struct timeval timeout = { 0, 0 };
	fd_set fds;
	FD_ZERO(&fds);
	FD_SET(exitEvent->fd(), &fds);
	return select(exitEvent->fd() + 1, &fds, nullptr, nullptr, &timeout) == 1;
}

} // namespace WatchdogApiServerTest
