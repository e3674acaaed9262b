/*
 * Runs an HTTP server with scripted answers on a background event loop and talks to it from the
 * test thread over blocking sockets. Request hooks choose an answer from the path or the body, and
 * some keep a reference to the request so that they can answer later. The test thread builds
 * everything before the loop starts; from then on it reaches the server's state through onLoop(),
 * which runs a function on the loop thread. Client helpers share a table of bytes already read
 * from each socket, so several responses on one connection can be read one after another.
 */
#include "HttpServerFixture.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <boost/algorithm/string.hpp>
#include <SafeLibev.h>
#include <TestSupport.h>
#include <qel/syscalls.h>

namespace ServerKitTest {

using namespace ServerKit;
using MemoryKit::mbuf;

static const char UPGRADE_RESPONSE[] =
	"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";


std::atomic<unsigned int> TestRequest::destroyed(0);


/***** TestHttpServer *****/

void
TestHttpServer::onRequestObjectCreated(TestClient *client, TestRequest *req) {
	ParentClass::onRequestObjectCreated(client, req);
	requestObjectsCreated++;
}

// Writing can already end the request, so ended() is asked before ending it here. The pointers are
// this method's own copies: a caller's req is not reset and should not be used as a live request
// afterwards.
void
TestHttpServer::respond(TestClient *client, TestRequest *req, int code, const std::string &body) {
	writeSimpleResponse(client, code, NULL, body);
	if (!req->ended()) {
		endRequest(&client, &req);
	}
}

// Paths: "/async..." answers on a later loop turn, "/manual" when the test
// says so, "/hold" keeps a
// reference after answering, "/big" answers 8 MB, "/silent" ends without a
// response, "/badheader" tries a header with a line break, "/echo" (an
// upgrade) echoes what follows; requests with a body answer with it once it
// is complete ("/bigbody" with 8 MB as soon as its last byte arrived);
// everything else answers "path=<path>".
void
TestHttpServer::onRequestBegin(TestClient *client, TestRequest *req) {
	ParentClass::onRequestBegin(client, req);
	std::string path = req->getPathWithoutQueryString().toString();

	// The order matters: upgrades and requests with a body are sorted out before any path is
	// compared. A request with a body to "/manual", for example, is not parked but answered by
	// onRequestBody().
	if (req->upgraded()) {
		writeResponse(client, UPGRADE_RESPONSE);
	} else if (req->hasBody()) {
		// Answered in onRequestBody.
	} else if (boost::starts_with(path, "/async")) {
		// The reference keeps the request object alive until the callback runs. The client may
		// have gone by then, so ended() is checked first and the client is taken from the request
		// instead of being captured.
		RequestRef ref(req, __FILE__, __LINE__);
		ctx->libev->runLater([this, ref, path]() {
			TestRequest *r = ref.get();
			if (!r->ended()) {
				respond(static_cast<TestClient *>(r->client), r, 200, "path=" + path);
			}
		});
	} else if (path == "/manual") {
		manualRequests.push_back(RequestRef(req, __FILE__, __LINE__));
	} else if (path == "/hold") {
		// The reference is taken before answering, so the request is still referenced at the
		// moment it ends.
		heldRequests.push_back(RequestRef(req, __FILE__, __LINE__));
		respond(client, req, 200, "held");
	} else if (path == "/big") {
		respond(client, req, 200, std::string(8 * 1024 * 1024, 'b'));
	} else if (path == "/silent") {
		endRequest(&client, &req);
	} else if (path == "/badheader") {
		HeaderTable headers(16);
		headers.insert(req->pool, "X-Injected", "a\r\nSet-Cookie: evil=1");
		writeSimpleResponse(client, 200, &headers, "bad");
		endRequest(&client, &req);
	} else {
		respond(client, req, 200, "path=" + path);
	}
}

void
TestHttpServer::answerManualRequests() {
	// Works on a local list, so a "/manual" request that begins while these are being answered
	// joins the member list without disturbing the loop. The references are dropped on return.
	std::vector<RequestRef> requests;
	requests.swap(manualRequests);
	for (const RequestRef &ref: requests) {
		TestRequest *req = ref.get();
		if (!req->ended()) {
			respond(static_cast<TestClient *>(req->client), req, 200, "manual");
		}
	}
}

void
TestHttpServer::acknowledgeLater(TestRequest *req, const mbuf &buffer) {
	// The callback runs after onRequestBody() has returned, so it captures its own request
	// reference and its own copy of the buffer.
	RequestRef ref(req, __FILE__, __LINE__);
	mbuf data(buffer);
	ctx->libev->runLater([ref, data]() {
		TestRequest *r = ref.get();
		if (r->ended()) {
			return;
		}
		// Half of it, so that the channel offers the rest again.
		unsigned int taken = (data.size() + 1) / 2;
		// Rounding up guarantees progress: 5 bytes are taken as 3, then 1 of the remaining 2, then
		// the last 1. Rounding down would take 0 of a single byte and never finish.
		r->body.append(data.start, taken);
		r->bodyChannel.consumed(taken, false);
	});
}

Channel::Result
TestHttpServer::onRequestBody(TestClient *client, TestRequest *req, const mbuf &buffer,
	int errcode)
{
	// After an upgrade the data is no longer a request body: each piece is echoed at once, and an
	// empty buffer means the client has finished sending.
	if (req->upgraded()) {
		if (buffer.empty()) {
			endRequest(&client, &req);
		} else {
			writeResponse(client, std::string(buffer.start, buffer.size()));
		}
		return Channel::Result(buffer.size(), false);
	}
	if (errcode != 0) {
		bodyErrors.push_back(errcode);
		respond(client, req, 400, "error=" + toString(errcode));
		return Channel::Result(0, true);
	}
	// An empty buffer without an error marks the end of the body, so the collected text is
	// complete and can be sent back.
	if (buffer.empty()) {
		respond(client, req, 200, "body=" + req->body);
		return Channel::Result(0, false);
	}
	// The -1 says that the amount will be reported later, which acknowledgeLater() does through
	// consumed(). The end of the body has been handled above and is never deferred.
	if (deferBody) {
		acknowledgeLater(req, buffer);
		return Channel::Result(-1, false);
	}
	req->body.append(buffer.start, buffer.size());
	if (req->bodyFullyRead() && req->getPathWithoutQueryString() == "/bigbody") {
		// Answered before the end of the body is fed.
		respond(client, req, 200, std::string(8 * 1024 * 1024, 'b'));
	}
	return Channel::Result(buffer.size(), false);
}

void
TestHttpServer::onNextRequestEarlyReadError(TestClient *client, TestRequest *req, int errcode) {
	ParentClass::onNextRequestEarlyReadError(client, req, errcode);
	earlyReadErrors.push_back(errcode);
}

bool
TestHttpServer::supportsUpgrade(TestClient *, TestRequest *) {
	return allowUpgrade;
}

bool
TestHttpServer::shouldDisconnectClientOnShutdown(TestClient *client) {
	return disconnectAllOnShutdown || ParentClass::shouldDisconnectClientOnShutdown(client);
}

bool
TestHttpServer::shouldAutoDechunkBody(TestClient *, TestRequest *) {
	return autoDechunk;
}

void
TestHttpServer::deinitializeRequest(TestClient *client, TestRequest *req) {
	// Request objects are reused through a freelist, so text left here would turn up in the body
	// of a later request.
	req->body.clear();
	ParentClass::deinitializeRequest(client, req);
}


/***** Response *****/

std::string
Response::header(const std::string &name) const {
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	// The first matching line wins, and names are compared without regard to case. The status line
	// has no colon and is passed over.
	for (std::string line: lines) {
		boost::trim_right_if(line, boost::is_any_of("\r"));
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
			return boost::trim_copy(line.substr(colon + 1));
		}
	}
	return "";
}


/***** HttpServerTest *****/

void
HttpServerTest::TearDown() {
	stopServer();
}

void
HttpServerTest::startServer(const Json::Value &config,
	const std::function<void(TestHttpServer &)> &setup)
{
	// Signal handling belongs to the whole process, so it is set up once for all tests. With
	// SIGPIPE ignored, writing to a closed socket returns an error instead of killing the test
	// program.
	static bool processSetUp = false;
	if (!processSetUp) {
		// As the agents do at start-up.
		qel::setup_syscall_interruption_support();
		signal(SIGPIPE, SIG_IGN);
		processSetUp = true;
	}
	// The loop comes first because the context points to it, and the server is built on the
	// context. The knobs are set between construction and initialize(), and the loop starts last,
	// so none of this needs to be synchronized with its thread.
	bg.reset(new BackgroundEventLoop(true, true));
	contextSchema.reset(new Schema());
	context.reset(new Context(*contextSchema, contextConfig));
	context->libev = bg->safe;
	context->libuv = bg->libuvLoop;
	context->initialize();
	schema.reset(new HttpServerSchema());
	server.reset(new TestHttpServer(context.get(), *schema, config));
	if (setup) {
		setup(*server);
	}
	server->initialize();

	listenFd = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_NE(-1, listenFd);
	// The port stays 0 after memset(), so the system picks a free one, and getsockname() then
	// tells which. Tests thus need no fixed port number.
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(listenFd, (struct sockaddr *) &addr, sizeof(addr)));
	ASSERT_EQ(0, listen(listenFd, 128));
	socklen_t len = sizeof(addr);
	ASSERT_EQ(0, getsockname(listenFd, (struct sockaddr *) &addr, &len));
	port = ntohs(addr.sin_port);
	server->listen(listenFd);
	bg->start("HttpServerTest");
}

void
HttpServerTest::stopServer() {
	// Lets a test stop the server itself; the call from TearDown() then finds nothing to do.
	if (server == nullptr) {
		return;
	}
	onLoop([this]() {
		// Kept references are dropped before the shutdown, since a request that is still
		// referenced cannot be released and could hold up the state awaited below.
		server->heldRequests.clear();
		server->manualRequests.clear();
		server->shutdown(true);
	});
	waitUntil([this]() {
		return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
	});
	// The loop thread is stopped before anything it uses is destroyed. Objects then go in reverse
	// order of dependence: server, context, loop.
	bg->stop();
	server.reset();
	context.reset();
	bg.reset();
	if (listenFd != -1) {
		close(listenFd);
		listenFd = -1;
	}
}

void
HttpServerTest::onLoop(const std::function<void()> &func) {
	// Blocks until func has run, which is what allows callers such as inspect() to capture local
	// variables by reference.
	bg->safe->runSync(func);
}

Json::Value
HttpServerTest::inspect() {
	Json::Value doc;
	onLoop([&]() {
		doc = server->inspectStateAsJson();
	});
	return doc;
}

void
HttpServerTest::waitUntil(const std::function<bool()> &condition) {
	// Each poll evaluates the condition on the loop thread, so it may read server state directly.
	// FAIL() only leaves this method; the calling test goes on unless it checks for the failure.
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

// Bytes read past one response stay here for the next one of the socket.
// Client threads may connect at once, and a closed descriptor's number comes
// back on another thread, so the table is locked.
static std::mutex pendingInputMutex;

// The lock covers the lookup, not later use of the string. The returned reference stays valid
// because inserting into a std::map does not move other entries, but a descriptor must be used by
// one thread at a time.
static std::string &
pendingInput(int fd) {
	static std::map<int, std::string> pending;
	std::lock_guard<std::mutex> lock(pendingInputMutex);
	return pending[fd];
}

static void
clearPendingInput(int fd) {
	// The lookup takes and releases the mutex itself, so it has to come before the lock below;
	// std::mutex is not recursive.
	std::string &input = pendingInput(fd);
	std::lock_guard<std::mutex> lock(pendingInputMutex);
	input.clear();
}

int
HttpServerTest::connectToServer() {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	EXPECT_NE(-1, fd);
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons(port);
	EXPECT_EQ(0, connect(fd, (struct sockaddr *) &addr, sizeof(addr)));
	// Ten seconds without data make read() fail, so a server that never answers leads to a test
	// failure and not to an endless wait.
	struct timeval timeout = { 10, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	// This descriptor number may have belonged to an earlier socket with unread bytes, which would
	// otherwise be taken for the start of the first response.
	clearPendingInput(fd);
	return fd;
}

void
HttpServerTest::writeAll(int fd, const std::string &data) {
	size_t done = 0;
	while (done < data.size()) {
		// A blocking write may still accept only part of the data, so the loop continues from what
		// has been written.
		ssize_t ret = write(fd, data.data() + done, data.size() - done);
		if (ret == -1 && errno == EINTR) {
			continue;
		}
		ASSERT_GT(ret, 0) << strerror(errno);
		done += ret;
	}
}

static bool
readMore(int fd, std::string &buffer) {
	char buf[16384];
	ssize_t ret;
	do {
		ret = read(fd, buf, sizeof(buf));
	} while (ret == -1 && errno == EINTR);
	// End of stream, a timeout and any other error all give false; callers cannot tell them apart.
	if (ret <= 0) {
		return false;
	}
	buffer.append(buf, ret);
	return true;
}

Response
HttpServerTest::readResponse(int fd, bool head) {
	std::string &buffer = pendingInput(fd);
	Response response;
	std::string::size_type end;
	while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
		if (!readMore(fd, buffer)) {
			ADD_FAILURE() << "connection ended before a response head: " << buffer;
			return response;
		}
	}
	response.head = buffer.substr(0, end + 4);
	buffer.erase(0, end + 4);
	// The status starts at index 9, right after "HTTP/1.1 ". A missing Content-Length reads as 0,
	// so such a body stays in the pending input. For HEAD the header describes a body that is not
	// sent, and waiting for it would run into the timeout.
	response.status = atoi(response.head.c_str() + 9);
	size_t length = head ? 0 : atol(response.header("Content-Length").c_str());
	while (buffer.size() < length) {
		if (!readMore(fd, buffer)) {
			ADD_FAILURE() << "connection ended in a response body";
			return response;
		}
	}
	response.body = buffer.substr(0, length);
	buffer.erase(0, length);
	return response;
}

std::string
HttpServerTest::readBytes(int fd, size_t size) {
	std::string &buffer = pendingInput(fd);
	while (buffer.size() < size) {
		if (!readMore(fd, buffer)) {
			ADD_FAILURE() << "connection ended after " << buffer.size() << " bytes";
			break;
		}
	}
	// Shorter than asked for if the connection ended early, so only the bytes actually returned
	// are erased.
	std::string result = buffer.substr(0, size);
	buffer.erase(0, result.size());
	return result;
}

std::string
HttpServerTest::readUntilEof(int fd) {
	std::string result;
	// Takes over the bytes read earlier and leaves the table entry empty in one step.
	result.swap(pendingInput(fd));
	while (readMore(fd, result)) { }
	return result;
}

bool
HttpServerTest::peerClosed(int fd) {
	// Unread bytes settle the answer without touching the socket. Otherwise this waits for the
	// server: a reset counts as closed, because closing a socket with unread input can send one,
	// while a timeout counts as still open.
	if (!pendingInput(fd).empty()) {
		return false;
	}
	char ch;
	ssize_t ret;
	do {
		ret = read(fd, &ch, 1);
	} while (ret == -1 && errno == EINTR);
	return ret == 0 || (ret == -1 && errno == ECONNRESET);
}

} // namespace ServerKitTest
