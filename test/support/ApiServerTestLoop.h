// An administrative API server under test on a background event loop of its
// own: the loop and its ServerKit context, the server with an exit event,
// listening on a Unix socket that every user may connect to and on a
// loopback TCP port, and requests to it over real sockets, also from a
// child process running as another user. The API server tests' fixtures
// derive from it; the fixture's thread starts and stops the server, and the
// server's state is touched only through onLoop().
#ifndef _CORVANE_TEST_API_SERVER_TEST_LOOP_H_
#define _CORVANE_TEST_API_SERVER_TEST_LOOP_H_

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <ApiTestClient.h>
#include <BackgroundEventLoop.h>
#include <FileDescriptor.h>
#include <IOTools/Sockets.h>
#include <SafeLibev.h>
#include <ServerKit/Context.h>
#include <TestSupport.h>

namespace TestSupport {

// `Server` is a ServerKit HTTP server with an `exitEvent` member, built
// from a context and a `Schema` (default-constructible).
template<typename Server, typename Schema>
class ApiServerTestLoop {
public:
	typedef std::function<Server *(ServerKit::Context *context, const Schema &schema)>
		ServerFactory;

	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<Schema> schema;
	std::unique_ptr<Server> server;
	std::unique_ptr<EventFd> exitEvent;
	// Set by the fixture before startApiServer().
	std::string socketPath;
	unsigned short port = 0;
	int listenFds[2] = { -1, -1 };

	~ApiServerTestLoop() {
		stopServer();
	}

	// Builds the loop and the server (through `create`), gives the server an
	// exit event, lets `setup` adjust it, initializes it, listens and starts
	// the loop on a thread named `threadName`.
	void startApiServer(const ServerFactory &create,
		const std::function<void(Server &)> &setup, const char *threadName);
	// Shuts the server down and waits for it, then ends the loop and closes
	// the listeners. Nothing when no server runs.
	void stopServer();
	// Runs `func` on the loop thread and waits for it.
	void onLoop(const std::function<void()> &func);
	// Polls `condition` on the loop thread; fails after a generous bound.
	void waitUntil(const std::function<bool()> &condition);

	int connectTcp();
	int connectUnix();
	// Sends `request` (a whole request; "Connection: close" is the caller's)
	// and reads until the server closes the connection.
	ApiResponse requestOverTcp(const std::string &request);
	ApiResponse requestOverUnix(const std::string &request);
	// The same over the Unix socket from a child process running as
	// `user` (a name; "" for the test's own user).
	ApiResponse requestOverUnixAs(const std::string &user, const std::string &request);
	// The server notified its exit event (without waiting).
	bool exitEventNotified();
};


/***** Implementation *****/

template<typename Server, typename Schema>
void
ApiServerTestLoop<Server, Schema>::startApiServer(const ServerFactory &create,
	const std::function<void(Server &)> &setup, const char *threadName)
{
	bg.reset(new BackgroundEventLoop(false, true));
	contextSchema.reset(new ServerKit::Schema());
	context.reset(new ServerKit::Context(*contextSchema, Json::Value()));
	context->libev = bg->safe;
	context->libuv = bg->libuvLoop;
	context->initialize();
	schema.reset(new Schema());
	server.reset(create(context.get(), *schema));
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
	bg->start(threadName);
}

template<typename Server, typename Schema>
void
ApiServerTestLoop<Server, Schema>::stopServer() {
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

template<typename Server, typename Schema>
void
ApiServerTestLoop<Server, Schema>::onLoop(const std::function<void()> &func) {
	bg->safe->runSync(func);
}

template<typename Server, typename Schema>
void
ApiServerTestLoop<Server, Schema>::waitUntil(const std::function<bool()> &condition) {
	const bool reached = TestSupport::waitUntil([&]() {
		bool done = false;
		onLoop([&]() {
			done = condition();
		});
		return done;
	}, 10000);
	if (!reached) {
		FAIL() << "condition not reached";
	}
}

template<typename Server, typename Schema>
int
ApiServerTestLoop<Server, Schema>::connectTcp() {
	return withReceiveTimeout(connectToTcpServer("127.0.0.1", port));
}

template<typename Server, typename Schema>
int
ApiServerTestLoop<Server, Schema>::connectUnix() {
	return withReceiveTimeout(connectToUnixServer(socketPath));
}

template<typename Server, typename Schema>
ApiResponse
ApiServerTestLoop<Server, Schema>::requestOverTcp(const std::string &request) {
	return requestOver(connectTcp(), request);
}

template<typename Server, typename Schema>
ApiResponse
ApiServerTestLoop<Server, Schema>::requestOverUnix(const std::string &request) {
	return requestOver(connectUnix(), request);
}

template<typename Server, typename Schema>
ApiResponse
ApiServerTestLoop<Server, Schema>::requestOverUnixAs(const std::string &user,
	const std::string &request)
{
	return TestSupport::requestOverUnixAs(socketPath, user, request);
}

template<typename Server, typename Schema>
bool
ApiServerTestLoop<Server, Schema>::exitEventNotified() {
	struct timeval timeout = { 0, 0 };
	fd_set fds;
	FD_ZERO(&fds);
	FD_SET(exitEvent->fd(), &fds);
	return select(exitEvent->fd() + 1, &fds, nullptr, nullptr, &timeout) == 1;
}

} // namespace TestSupport

#endif
