// A test HTTP server on the server kit, listening on a loopback TCP port on
// its own event-loop thread, and blocking client helpers for the tests.
//
// The server answers by path (see TestHttpServer::onRequestBegin). Tests set
// its knobs before they connect, and read its state on the loop thread with
// onLoop() or inspect().
#ifndef _CORVANE_TEST_SERVER_KIT_HTTP_SERVER_FIXTURE_H_
#define _CORVANE_TEST_SERVER_KIT_HTTP_SERVER_FIXTURE_H_

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <BackgroundEventLoop.h>
#include <ServerKit/Context.h>
#include <ServerKit/HttpServer.h>

namespace ServerKitTest {

class TestRequest: public ServerKit::BaseHttpRequest {
public:
	std::string body;
	std::vector<int> bodyErrors;
	ServerKit::HttpRequestLink<TestRequest> nextRequest;

	// Objects destroyed so far (beyond the freelist's limit), in every test.
	static std::atomic<unsigned int> destroyed;

	~TestRequest() {
		destroyed.fetch_add(1, std::memory_order_relaxed);
	}
};

typedef ServerKit::HttpClient<TestRequest> TestClient;

class TestHttpServer: public ServerKit::HttpServer<TestHttpServer, TestClient> {
public:
	typedef ServerKit::HttpServer<TestHttpServer, TestClient> ParentClass;

	// Knobs, set before clients connect.
	bool allowUpgrade = false;
	bool autoDechunk = true;
	// Answer -1 for every body piece and acknowledge part of it on a later
	// loop turn.
	bool deferBody = false;
	// Whether a shutdown cuts every connection (not only upgraded ones).
	bool disconnectAllOnShutdown = false;

	// Observations, read on the loop thread.
	unsigned int requestObjectsCreated = 0;
	std::vector<int> bodyErrors;          // of every request, in order
	std::vector<int> earlyReadErrors;
	std::vector<RequestRef> heldRequests;  // "/hold" requests
	std::vector<RequestRef> manualRequests;  // "/manual" requests, not yet answered

	TestHttpServer(ServerKit::Context *context, const ServerKit::HttpServerSchema &schema,
		const Json::Value &config)
		: ParentClass(context, schema, config)
		{ }

	// Answers the "/manual" requests.
	void answerManualRequests();

protected:
	void onRequestObjectCreated(TestClient *client, TestRequest *req) override;
	void onRequestBegin(TestClient *client, TestRequest *req) override;
	ServerKit::Channel::Result onRequestBody(TestClient *client, TestRequest *req,
		const MemoryKit::mbuf &buffer, int errcode) override;
	void onNextRequestEarlyReadError(TestClient *client, TestRequest *req,
		int errcode) override;
	bool supportsUpgrade(TestClient *client, TestRequest *req) override;
	bool shouldDisconnectClientOnShutdown(TestClient *client) override;
	bool shouldAutoDechunkBody(TestClient *client, TestRequest *req) override;
	void deinitializeRequest(TestClient *client, TestRequest *req) override;

private:
	void respond(TestClient *client, TestRequest *req, int code, const std::string &body);
	void acknowledgeLater(TestRequest *req, const MemoryKit::mbuf &buffer);
};

// An HTTP response as read from a socket.
struct Response {
	std::string head;  // up to and including the blank line
	std::string body;
	int status = 0;

	std::string header(const std::string &name) const;  // "" when absent
};

class HttpServerTest: public ::testing::Test {
protected:
	std::unique_ptr<BackgroundEventLoop> bg;
	std::unique_ptr<ServerKit::Schema> contextSchema;
	std::unique_ptr<ServerKit::Context> context;
	std::unique_ptr<ServerKit::HttpServerSchema> schema;
	std::unique_ptr<TestHttpServer> server;
	int listenFd = -1;
	unsigned short port = 0;
	// The loop context's settings (buffer dir, threshold), set before
	// startServer().
	Json::Value contextConfig;

	void TearDown() override;

	// Builds the server with `config` (request_freelist_limit and so on),
	// lets `setup` set its knobs, and starts the loop.
	void startServer(const Json::Value &config = Json::Value(),
		const std::function<void(TestHttpServer &)> &setup = nullptr);
	void stopServer();

	void onLoop(const std::function<void()> &func);
	Json::Value inspect();
	// Waits (polling on the loop thread) until `condition` holds; fails
	// after a generous bound.
	void waitUntil(const std::function<bool()> &condition);

	// A blocking client socket with a receive timeout.
	int connectToServer();
	static void writeAll(int fd, const std::string &data);
	// Reads one response; a HEAD request's response has no body.
	static Response readResponse(int fd, bool head = false);
	// Reads until the server closes the connection.
	static std::string readUntilEof(int fd);
	static std::string readBytes(int fd, size_t size);
	static bool peerClosed(int fd);
};

} // namespace ServerKitTest

#endif
