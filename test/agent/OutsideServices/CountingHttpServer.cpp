/*
 * Runs an HTTP server on a background event loop and drives it with real requests over loopback.
 * sendRequests() works on the caller's thread, while onRequestBegin() answers on the loop's. Once
 * the loop runs, the server is touched through runSync().
 */
#include "CountingHttpServer.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>
#include <string>
#include <SafeLibev.h>
#include "StandIns.h"

namespace OutsideServicesTest {

void
OkServer::onRequestBegin(OkClient *client, OkRequest *req) {
	ParentClass::onRequestBegin(client, req);
	writeSimpleResponse(client, 200, NULL, "ok");
	// Writing the response may already have ended the request, and it must not be ended a second
	// time.
	if (!req->ended()) {
		endRequest(&client, &req);
	}
}

CountingHttpServer::CountingHttpServer()
	: loop(new BackgroundEventLoop(false, true)),
	  contextSchema(new ServerKit::Schema()),
	  schema(new ServerKit::HttpServerSchema())
{
	context.reset(new ServerKit::Context(*contextSchema, Json::Value()));
	context->libev = loop->safe;
	context->libuv = loop->libuvLoop;
	context->initialize();
	server.reset(new OkServer(context.get(), *schema));
	server->initialize();
	source.reset(new Core::HttpServerCounterSource<OkServer>(server.get()));

	listenFd = bindLoopback(port);
	if (listen(listenFd, 16) != 0) {
		throw std::runtime_error("cannot listen");
	}
	server->listen(listenFd);
	// The loop starts last, so its thread finds everything set up.
	loop->start("Counting HTTP server");
}

CountingHttpServer::~CountingHttpServer() {
	loop->safe->runSync([this]() {
		server->shutdown(true);
	});
	// Shutdown finishes on the loop, so its state is polled there, for about 5 seconds at most
	// (500 times 10 ms).
	for (int i = 0; i < 500; i++) {
		bool finished = false;
		loop->safe->runSync([&]() {
			finished = server->serverState == OkServer::FINISHED_SHUTDOWN;
		});
		if (finished) {
			break;
		}
		usleep(10000);
	}
	loop->stop();
	// Freed in reverse order of creation, after the loop has stopped: the source points to the
	// server, and the server to the context.
	source.reset();
	server.reset();
	context.reset();
	close(listenFd);
}

void
CountingHttpServer::sendRequests(unsigned int count) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr = loopbackAddress(port);
	if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0) {
		close(fd);
		throw std::runtime_error("cannot connect");
	}
	const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	for (unsigned int i = 0; i < count; i++) {
		if (write(fd, request.data(), request.size()) != (ssize_t) request.size()) {
			break;
		}
		// Each answer ends in its 2-byte body "ok".
		std::string received;
		char buf[4096];
		// An answer may arrive in several pieces. The next request waits until this one is
		// complete.
		while (received.size() < 2 || received.compare(received.size() - 2, 2, "ok") != 0) {
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n <= 0) {
				close(fd);
				throw std::runtime_error("the server closed the connection");
			}
			received.append(buf, n);
		}
	}
	close(fd);
}

} // namespace OutsideServicesTest
