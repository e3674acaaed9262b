// A minimal HTTP server on the server kit for benchmarks: every request is
// answered "hello" at once, keeping the connection alive.
//
//   corvane_http_bench_server PORT
//
// Listens on 127.0.0.1:PORT with one event-loop thread. SIGHUP prints the
// server's memory and request counts as one JSON line on standard output
// (to check that a load run leaves nothing behind); SIGINT or SIGTERM shut
// it down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <BackgroundEventLoop.h>
#include <SafeLibev.h>
#include <qel/syscalls.h>
#include <Utils/JsonUtils.h>
#include <ServerKit/Context.h>
#include <ServerKit/HttpServer.h>

using namespace ServerKit;

namespace {

class HelloServer: public HttpServer<HelloServer, HttpClient<HttpRequest> > {
public:
	typedef HttpServer<HelloServer, HttpClient<HttpRequest> > ParentClass;

	HelloServer(Context *context, const HttpServerSchema &schema)
		: ParentClass(context, schema)
		{ }

protected:
	void onRequestBegin(ClientType *client, HttpRequest *req) override {
		ParentClass::onRequestBegin(client, req);
		writeSimpleResponse(client, 200, NULL, "hello");
		if (!req->ended()) {
			endRequest(&client, &req);
		}
	}
};

int
listenOnLoopback(unsigned short port) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(port);
	if (bind(fd, (struct sockaddr *) &addr, sizeof(addr)) == -1 || listen(fd, 1024) == -1) {
		perror("Cannot listen");
		exit(1);
	}
	return fd;
}

Json::Value
countsOf(const HelloServer &server) {
	Json::Value state = server.inspectStateAsJson();
	Json::Value counts;
	counts["mbuf_pool"] = state["mbuf_pool"];
	counts["active_client_count"] = state["active_client_count"];
	counts["disconnected_client_count"] = state["disconnected_client_count"];
	counts["free_request_count"] = state["free_request_count"];
	counts["total_requests_begun"] = state["total_requests_begun"];
	counts["header_parser_states_in_use"] = server.headerParserStatesInUse;
	return counts;
}

} // namespace

int
main(int argc, char *argv[]) {
	if (argc != 2) {
		fprintf(stderr, "Usage: %s PORT\n", argv[0]);
		return 2;
	}
	qel::setup_syscall_interruption_support();
	signal(SIGPIPE, SIG_IGN);
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGHUP);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	// Blocked before any thread starts, so that only sigwait() sees them.
	pthread_sigmask(SIG_BLOCK, &signals, NULL);

	BackgroundEventLoop bg(true, true);
	Schema contextSchema;
	Context context(contextSchema);
	context.libev = bg.safe;
	context.libuv = bg.libuvLoop;
	context.initialize();
	HttpServerSchema schema;
	HelloServer server(&context, schema);
	server.initialize();
	int fd = listenOnLoopback(atoi(argv[1]));
	server.listen(fd);
	bg.start("HelloServer");
	std::cout << "ready" << std::endl;

	int sig;
	while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
		Json::Value counts;
		bg.safe->runSync([&]() {
			counts = countsOf(server);
		});
		std::cout << stringifyJson(counts) << std::endl;
	}

	bool finished = false;
	server.shutdownFinishedCallback = [](HelloServer *) { };
	bg.safe->runSync([&]() {
		server.shutdown(true);
	});
	while (!finished) {
		bg.safe->runSync([&]() {
			finished = server.serverState == HelloServer::FINISHED_SHUTDOWN;
		});
		usleep(10000);
	}
	bg.stop();
	close(fd);
	return 0;
}
