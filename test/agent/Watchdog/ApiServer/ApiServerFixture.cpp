#include "ApiServerFixture.h"
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <boost/algorithm/string.hpp>
#include <IOTools/Sockets.h>
#include <LoggingKit/Context.h>
#include <SafeLibev.h>
#include <StrIntTools/Base64.h>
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

bool
lookupTestUser(const std::string &name, uid_t &uid, gid_t &gid) {
	struct passwd *pw = getpwnam(name.c_str());
	if (geteuid() != 0 || pw == nullptr) {
		return false;
	}
	uid = pw->pw_uid;
	gid = pw->pw_gid;
	return true;
}


/***** Response *****/

Response
Response::parse(const std::string &raw) {
	Response response;
	response.raw = raw;
	std::string::size_type end = raw.find("\r\n\r\n");
	if (end == std::string::npos) {
		response.head = raw;
		return response;
	}
	response.head = raw.substr(0, end + 4);
	response.body = raw.substr(end + 4);
	if (raw.size() > 12) {
		response.status = atoi(raw.c_str() + 9);
	}
	return response;
}

bool
Response::hasHeader(const std::string &name) const {
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	for (const std::string &line: lines) {
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
			return true;
		}
	}
	return false;
}

std::string
Response::header(const std::string &name) const {
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	for (std::string line: lines) {
		boost::trim_right_if(line, boost::is_any_of("\r"));
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
			return boost::trim_copy(line.substr(colon + 1));
		}
	}
	return "";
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

static void
setReceiveTimeout(int fd) {
	struct timeval timeout = { 20, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

int
WatchdogApiServerTest::connectTcp() {
	int fd = connectToTcpServer("127.0.0.1", port);
	setReceiveTimeout(fd);
	return fd;
}

int
WatchdogApiServerTest::connectUnix() {
	int fd = connectToUnixServer(socketPath);
	setReceiveTimeout(fd);
	return fd;
}

Response
WatchdogApiServerTest::requestOverTcp(const std::string &request) {
	int fd = connectTcp();
	FdGuard guard(fd, nullptr, 0);
	writeAll(fd, request);
	return Response::parse(readUntilEof(fd));
}

Response
WatchdogApiServerTest::requestOverUnix(const std::string &request) {
	int fd = connectUnix();
	FdGuard guard(fd, nullptr, 0);
	writeAll(fd, request);
	return Response::parse(readUntilEof(fd));
}

// The child only makes system calls on memory prepared before the fork:
// the parent has other threads, whose locks the child must not need.
Response
WatchdogApiServerTest::requestOverUnixAs(const std::string &user, const std::string &request) {
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (!user.empty()) {
		EXPECT_TRUE(lookupTestUser(user, uid, gid)) << user;
	}
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
	int pipeFds[2];
	EXPECT_EQ(0, pipe(pipeFds));
	static char buffer[65536];

	pid_t pid = fork();
	if (pid == 0) {
		alarm(20);
		close(pipeFds[0]);
		if (!user.empty()
		 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
		{
			_exit(2);
		}
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd == -1 || connect(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0) {
			_exit(3);
		}
		size_t written = 0;
		while (written < request.size()) {
			ssize_t ret = write(fd, request.data() + written, request.size() - written);
			if (ret <= 0) {
				_exit(4);
			}
			written += ret;
		}
		ssize_t ret;
		while ((ret = read(fd, buffer, sizeof(buffer))) > 0) {
			if (write(pipeFds[1], buffer, ret) != ret) {
				_exit(5);
			}
		}
		_exit(0);
	}
	close(pipeFds[1]);
	std::string raw = readUntilEof(pipeFds[0]);
	close(pipeFds[0]);
	int status;
	EXPECT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
	return Response::parse(raw);
}

bool
WatchdogApiServerTest::exitEventNotified() {
	struct timeval timeout = { 0, 0 };
	fd_set fds;
	FD_ZERO(&fds);
	FD_SET(exitEvent->fd(), &fds);
	return select(exitEvent->fd() + 1, &fds, nullptr, nullptr, &timeout) == 1;
}

std::string
WatchdogApiServerTest::makeRequest(const std::string &method, const std::string &path,
	const std::string &extraHeaders, const std::string &body)
{
	return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders
		+ "Connection: close\r\n\r\n" + body;
}

std::string
WatchdogApiServerTest::basicAuth(const std::string &credentials) {
	return "Authorization: Basic " + modp::b64_encode(credentials.data(), credentials.size())
		+ "\r\n";
}

std::string
WatchdogApiServerTest::readUntilEof(int fd) {
	std::string result;
	char buf[16384];
	while (true) {
		ssize_t ret = read(fd, buf, sizeof(buf));
		if (ret == -1 && errno == EINTR) {
			continue;
		} else if (ret <= 0) {
			break;
		}
		result.append(buf, ret);
	}
	return result;
}

void
WatchdogApiServerTest::writeAll(int fd, const std::string &data) {
	size_t done = 0;
	while (done < data.size()) {
		ssize_t ret = write(fd, data.data() + done, data.size() - done);
		if (ret == -1 && errno == EINTR) {
			continue;
		}
		ASSERT_GT(ret, 0) << strerror(errno);
		done += ret;
	}
}

} // namespace WatchdogApiServerTest
