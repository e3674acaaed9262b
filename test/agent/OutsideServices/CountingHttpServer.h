// A real HTTP server on the server kit that answers every request with
// "ok", on a loopback port and its own event loop: what a request
// controller is to the telemetry collector, minus the application.
#ifndef _CORVANE_TEST_OUTSIDE_SERVICES_COUNTING_HTTP_SERVER_H_
#define _CORVANE_TEST_OUTSIDE_SERVICES_COUNTING_HTTP_SERVER_H_

#include <memory>
#include <BackgroundEventLoop.h>
#include <ServerKit/Context.h>
#include <ServerKit/HttpServer.h>
#include <Core/Telemetry/TelemetryCounterSource.h>

namespace OutsideServicesTest {

class OkRequest: public ServerKit::BaseHttpRequest {
public:
	ServerKit::HttpRequestLink<OkRequest> nextRequest;
};

typedef ServerKit::HttpClient<OkRequest> OkClient;

class OkServer: public ServerKit::HttpServer<OkServer, OkClient> {
public:
	typedef ServerKit::HttpServer<OkServer, OkClient> ParentClass;

	OkServer(ServerKit::Context *context, const ServerKit::HttpServerSchema &schema)
		: ParentClass(context, schema)
		{ }

protected:
	void onRequestBegin(OkClient *client, OkRequest *req) override;
};

class CountingHttpServer {
public:
	CountingHttpServer();
	// Shuts the server down on its loop and stops the loop.
	~CountingHttpServer();

	// The collector's view of this server.
	Core::TelemetryCounterSource &counterSource() { return *source; }
	// Sends `count` requests over one kept-alive connection and reads the
	// answers.
	void sendRequests(unsigned int count);

private:
	std::unique_ptr<BackgroundEventLoop> loop;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<ServerKit::HttpServerSchema> schema;
	std::unique_ptr<OkServer> server;
	std::unique_ptr<Core::HttpServerCounterSource<OkServer>> source;
	int listenFd;
	unsigned short port;
};

} // namespace OutsideServicesTest

#endif
