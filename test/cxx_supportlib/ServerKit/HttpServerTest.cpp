/*
 * Drives an HTTP server over real loopback connections, mostly with raw bytes, so that splits,
 * pipelining and half-closes are under the test's control. A test starts the server, talks to it
 * through a socket, and compares the answers with what the server recorded. Server fields belong
 * to the loop thread, so they are read inside waitUntil or onLoop callbacks, or through the JSON
 * that inspect() returns. Waiting for a server-side condition before the next write is what fixes
 * the order of events. Tests that examine the log create it before starting the server and read it
 * after stopping.
 */
#include "HttpServerFixture.h"
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <boost/algorithm/string.hpp>
#include <boost/regex.hpp>
#include <TestSupport.h>
#include <LoggingKit/Context.h>

using namespace ServerKit;
using namespace ServerKitTest;

namespace {

// A complete request without a body, answered with "path=/hello". Sent after something unusual, it
// shows that the connection is still in step: a leftover or missing byte would spoil its head.
const char GET_HELLO[] = "GET /hello HTTP/1.1\r\nHost: test\r\n\r\n";

// Adds to the fixture a way to tell that part of a request head has arrived, which no response
// reveals.
class HttpServerCycleTest: public HttpServerTest {
protected:
	// Head bytes the first client's current request has received; to be
	// called on the loop thread (inside waitUntil).
	unsigned int headBytesOfFirstClient() {
		// The checks run from the outside in: client, request, state, parser. The parser pointer
		// is looked at only once the state is known to be PARSING_HEADERS.
		auto *client = TAILQ_FIRST(&server->activeClients);
		if (client == nullptr || client->currentRequest == nullptr
		 || client->currentRequest->httpState != TestRequest::PARSING_HEADERS
		 || client->currentRequest->parseContext.headerParser == nullptr)
		{
			// Zero also stands for "no client" and "no parser state yet", so a wait for a value
			// above 0 simply goes on polling in those cases.
			return 0;
		}
		return client->currentRequest->parseContext.headerParser->headSize;
	}
};

// The process's log, at `level`, in a file while the object lives.
class LogFile {
	// Declared before the context, hence destroyed after it: the directory outlives the object
	// that logs into it.
	TestSupport::TempDir tmp;
	std::unique_ptr<LoggingKit::Context> context;

public:
	explicit LogFile(const char *level) {
		Json::Value config;
		config["level"] = level;
		config["target"] = tmp.file("log");
		config["redirect_stderr"] = false;
		context.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
		// The global is a plain pointer and ownership stays with the member, so the global has to
		// be cleared whenever the member goes away.
		LoggingKit::context = context.get();
	}

	~LogFile() {
		// Runs before the members are destroyed, so the global never points to a destroyed
		// context. After read() it is already null and this changes nothing.
		LoggingKit::context = nullptr;
	}

	// Only once nothing logs any more (the server stopped).
	std::string read() {
		LoggingKit::context = nullptr;
		// The context is gone before the file is opened, so nothing can be added through it while
		// the text is read.
		context.reset();
		return TestSupport::readFile(tmp.file("log"));
	}
};

} // namespace


/***** Requests and responses on real connections *****/

TEST_F(HttpServerCycleTest, PythonClientReusesOneConnection) {
	startServer();
	TestSupport::TempDir tmp;
	std::string script = tmp.file("client.py");
	TestSupport::writeFile(script,
		"import http.client, sys\n"
		"conn = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
		"for path in ('/first', '/second'):\n"
		"    conn.request('GET', path)\n"
		"    r = conn.getresponse()\n"
		"    print(r.status, r.read().decode(), r.getheader('Connection'))\n");
	// The port becomes sys.argv[1] of the script, which has to be written to disk before this
	// command runs.
	std::string command = "python3 " + script + " " + std::to_string(port);
	FILE *out = popen(command.c_str(), "r");
	ASSERT_NE(nullptr, out);
	char buf[256];
	std::string output;
	// Each call returns at most 255 characters; appending the pieces keeps longer lines whole.
	while (fgets(buf, sizeof(buf), out) != NULL) {
		output += buf;
	}
	// An exception in the script, such as its 10 second time-out, gives a non-zero exit status and
	// stops the test here, before the output is compared.
	ASSERT_EQ(0, pclose(out));
	EXPECT_EQ("200 path=/first keep-alive\n200 path=/second keep-alive\n", output);

	Json::Value state = inspect();
	// http.client reconnects by itself when a connection was closed, so correct output alone would
	// not prove reuse. Two requests on one accepted client do.
	EXPECT_EQ(2u, state["total_requests_begun"].asUInt());
	EXPECT_EQ(1u, state["total_clients_accepted"].asUInt());
}

TEST_F(HttpServerCycleTest, PipelinedRequestsAreAnsweredInOrder) {
	startServer();
	int fd = connectToServer();
	// The first is answered on a later loop turn: the others wait in the
	// stopped input channel meanwhile.
	writeAll(fd, "GET /async1 HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /async3 HTTP/1.1\r\n\r\n");
	// The order of the bodies is the point: if /b overtook the deferred /async1, this first read
	// would return "path=/b".
	EXPECT_EQ("path=/async1", readResponse(fd).body);
	EXPECT_EQ("path=/b", readResponse(fd).body);
	EXPECT_EQ("path=/async3", readResponse(fd).body);
	close(fd);
}

TEST_F(HttpServerCycleTest, Http10KeepsAliveOnlyWhenAsked) {
	startServer();
	int fd = connectToServer();
	// HTTP/1.0 closes by default, so a request that says nothing about the connection gets "close"
	// and then the end of the stream.
	writeAll(fd, "GET /a HTTP/1.0\r\n\r\n");
	Response r = readResponse(fd);
	EXPECT_TRUE(boost::starts_with(r.head, "HTTP/1.0 200 OK\r\n")) << r.head;
	EXPECT_EQ("close", r.header("Connection"));
	EXPECT_TRUE(peerClosed(fd));
	close(fd);

	fd = connectToServer();
	writeAll(fd, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
	r = readResponse(fd);
	EXPECT_EQ("keep-alive", r.header("Connection"));
	// This second request does not ask for keep-alive, although the first one did. The server
	// closes after it, which shows that the choice is made per request and not per connection.
	writeAll(fd, "GET /b HTTP/1.0\r\n\r\n");
	EXPECT_EQ("path=/b", readResponse(fd).body);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}

TEST_F(HttpServerCycleTest, BadRequestBytes) {
	startServer();
	int fd = connectToServer();
	// Upgrade together with a Content-Length of 3 is the refused combination. The three body bytes
	// are sent too, so the refusal happens with input beyond the head.
	writeAll(fd, "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: x\r\nContent-Length: 3\r\n\r\nabc");
	std::string reply = readUntilEof(fd);
	close(fd);
	// Taken from the error table, so that both the expected text and the expected Content-Length
	// follow a change of the message.
	std::string body = getErrorDesc(ERR_UPGRADE_WITH_BODY);
	// The match covers the whole reply, so it also fixes the order of the headers and rules out
	// extra ones. The date is the one variable part; \Q and \E make the punctuation of the body
	// literal.
	boost::regex expected(
		"HTTP/1\\.1 400 Bad Request\r\n"
		"Status: 400 Bad Request\r\n"
		"Content-Type: text/html; charset=UTF-8\r\n"
		"Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"
		"Connection: close\r\n"
		"Content-Length: " + std::to_string(body.size()) + "\r\n"
		"cache-control: no-cache, no-store, must-revalidate\r\n"
		"\r\n"
		"\\Q" + body + "\\E");
	EXPECT_TRUE(boost::regex_match(reply, expected)) << reply;
}

TEST_F(HttpServerCycleTest, RefusedHeadsCloseTheConnection) {
	struct Case {
		std::string request;
		int status;
		const char *body;
	} cases[] = {
		{ "GET / HTTP/1.2\r\n\r\n", 505, "HTTP version not supported\n" },
		{ "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n", 422,
		  "Connection upgrading not allowed for this request" },
		// Refused in the read that holds its last bytes: nothing is left
		// unread when the server closes (which would reset the connection).
		{ "GET / HTTP/1.1\r\nX-Big: " + std::string(MAX_HTTP_HEADER_VALUE_SIZE + 10, 'x'), 431,
		  HEADER_FIELDS_TOO_LARGE_DESC },
	};
	// The third head has no closing blank line: its value is 10 bytes over the limit, and the
	// refusal has to come from the size alone, without waiting for the end of the head.
	for (const Case &c: cases) {
		// A server per case, so that no case sees connections or counters left by the one before.
		startServer();
		int fd = connectToServer();
		writeAll(fd, c.request);
		Response r = readResponse(fd);
		// Only the first 40 characters go into a failure message, since the oversized request
		// would flood it.
		EXPECT_EQ(c.status, r.status) << c.request.substr(0, 40);
		EXPECT_EQ(c.body, r.body) << c.request.substr(0, 40);
		EXPECT_EQ("close", r.header("Connection"));
		EXPECT_TRUE(peerClosed(fd));
		close(fd);
		stopServer();
	}
}

TEST_F(HttpServerCycleTest, HeadGetsTheBodyLengthButNoBody) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "HEAD /hello HTTP/1.1\r\n\r\n");
	// The second argument tells the reader to expect no body, as otherwise it would wait for the
	// 11 bytes the header announces.
	Response r = readResponse(fd, true);
	// "path=/hello" is 5 + 6 = 11 characters, the length a GET of the same path would have.
	EXPECT_EQ("11", r.header("Content-Length"));
	// No body bytes came before the next response.
	writeAll(fd, GET_HELLO);
	r = readResponse(fd);
	// Body bytes wrongly sent after the HEAD response would stand in front of this status line,
	// and the prefix would not match.
	EXPECT_TRUE(boost::starts_with(r.head, "HTTP/1.1 200 OK\r\n")) << r.head;
	EXPECT_EQ("path=/hello", r.body);
	close(fd);
}

TEST_F(HttpServerCycleTest, ARequestEndedWithoutResponseGets500) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "GET /silent HTTP/1.1\r\n\r\n");
	Response r = readResponse(fd);
	// The handler finishes without writing anything, so this answer comes from the server itself;
	// without it the client would wait for a response that never comes.
	EXPECT_EQ(500, r.status);
	EXPECT_EQ("Internal server error\n", r.body);
	close(fd);
}

TEST_F(HttpServerCycleTest, HeadersWithLineBreaksAreNotWritten) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "GET /badheader HTTP/1.1\r\n\r\n");
	Response r = readResponse(fd);
	EXPECT_EQ(500, r.status);
	// The whole response is replaced, not just the offending header: the status is 500 and no
	// piece of the injected text reaches the client.
	EXPECT_EQ(std::string::npos, r.head.find("evil")) << r.head;
	close(fd);
}


/***** Bodies *****/

TEST_F(HttpServerCycleTest, FixedLengthBodyLeavesTheRestForTheNextRequest) {
	startServer();
	int fd = connectToServer();
	// Content-Length 5 ends the body after "hello". The three bytes "GET" arrive in the same write
	// but belong to the next head, which is completed below.
	writeAll(fd, "POST /body HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET");
	EXPECT_EQ("body=hello", readResponse(fd).body);
	writeAll(fd, " /next HTTP/1.1\r\n\r\n");
	// If the server had swallowed the early "GET", the next head would begin with " /next" and
	// could not be parsed as this request.
	EXPECT_EQ("path=/next", readResponse(fd).body);
	close(fd);
}

TEST_F(HttpServerCycleTest, EofInTheMiddleOfABody) {
	LogFile logFile("debug");
	startServer();
	int fd = connectToServer();
	writeAll(fd, "POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
	// Closes only the sending direction: the server sees the end of input after 3 of 10 bytes,
	// while the client can still read the answer.
	shutdown(fd, SHUT_WR);
	Response r = readResponse(fd);
	EXPECT_EQ("error=-1004", r.body);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
	onLoop([this]() {
		// Comparing the whole vector also shows that the error was reported once, not again when
		// the connection ended.
		EXPECT_EQ(std::vector<int>{ ERR_EARLY_END_OF_STREAM }, server->bodyErrors);
	});
	// The log may be read only when the server no longer writes to it, so the stop comes first.
	stopServer();
	EXPECT_NE(std::string::npos, logFile.read().find("]: [Client 1] Client sent EOF before "
		"finishing response body: 3 bytes already read, 10 bytes expected\n"));
}

TEST_F(HttpServerCycleTest, InputAfterABodyAnsweredBeforeItsEnd) {
	// The answer is still being written when the next input arrives: a
	// pipelined request waits for its turn, an end of input closes the
	// connection once the answer is out.
	for (bool halfClose: { false, true }) {
		startServer();
		int fd = connectToServer();
		writeAll(fd, "POST /bigbody HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
			+ std::string(halfClose ? "" : GET_HELLO));
		if (halfClose) {
			shutdown(fd, SHUT_WR);
		}
		waitUntil([this]() {
			// Once the request has begun, the large answer can get under way; the client does not
			// read it yet, so it stays partly unsent.
			return server->totalRequestsBegun == 1;
		});
		// Time for the trailing input or the end of input to reach the server while output is
		// still pending. No counter shows that moment, hence a plain pause.
		usleep(50000);
		Response r = readResponse(fd);
		// EXPECT_TRUE on a comparison instead of EXPECT_EQ, so that a failure prints the size and
		// not 8 MB of text.
		EXPECT_TRUE(r.body == std::string(8 * 1024 * 1024, 'b')) << r.body.size();
		if (halfClose) {
			EXPECT_TRUE(peerClosed(fd));
		} else {
			EXPECT_EQ("path=/hello", readResponse(fd).body);
		}
		close(fd);
		stopServer();
	}
}

TEST_F(HttpServerCycleTest, DeferringConsumerLosesAndDuplicatesNothing) {
	startServer(Json::Value(), [](TestHttpServer &s) {
		s.deferBody = true;
	});
	std::string body;
	// Running numbers, "0,1,2,...", make positions distinguishable, so that a lost, repeated or
	// swapped piece changes the text. The loop stops at 300002 characters.
	for (int i = 0; body.size() < 300000; i++) {
		body += std::to_string(i) + ",";
	}
	int fd = connectToServer();
	writeAll(fd, "POST /body HTTP/1.1\r\nContent-Length: " + std::to_string(body.size())
		+ "\r\n\r\n");
	// 43 writes: 42 of 7001 bytes and a last one of 5960, which substr shortens by itself at the
	// end of the string.
	for (size_t pos = 0; pos < body.size(); pos += 7001) {
		writeAll(fd, body.substr(pos, 7001));
	}
	Response r = readResponse(fd);
	EXPECT_TRUE(r.body == "body=" + body) << r.body.size() << " vs " << body.size();
	// A consumer that took too much or too little would leave the input out of step, and this
	// request would fail.
	writeAll(fd, GET_HELLO);
	EXPECT_EQ("path=/hello", readResponse(fd).body);
	close(fd);
}

TEST_F(HttpServerCycleTest, ChunkedBodiesDecodedAndRaw) {
	// Two data chunks, "hello" and " world", the second with an extension after its size, then the
	// zero-size chunk that ends the body.
	const std::string chunked = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";
	for (bool dechunk: { true, false }) {
		startServer(Json::Value(), [dechunk](TestHttpServer &s) {
			s.autoDechunk = dechunk;
		});
		int fd = connectToServer();
		writeAll(fd, "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
		// Split inside a size line and inside a chunk.
		writeAll(fd, chunked.substr(0, 11));
		// The first 11 bytes end right after the digit "6", before ";ext=1". The pause makes it
		// likely that the server reads them separately, so the parser has to resume in the middle
		// of a size line.
		usleep(20000);
		writeAll(fd, chunked.substr(11) + GET_HELLO);
		// Without dechunking the handler gets the framing as well, extension and final chunk
		// included. The server must still find the end of the body, as the following request
		// shows.
		EXPECT_EQ(dechunk ? "body=hello world" : "body=" + chunked, readResponse(fd).body);
		EXPECT_EQ("path=/hello", readResponse(fd).body);
		close(fd);
		stopServer();
	}
}

TEST_F(HttpServerCycleTest, MalformedChunkedBodyEndsTheConnection) {
	startServer();
	int fd = connectToServer();
	// "5x" is not a valid chunk size. From there on the end of the body cannot be determined, so
	// no later request could be located and the connection has to end.
	writeAll(fd, "POST /body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n");
	Response r = readResponse(fd);
	EXPECT_EQ("error=" + std::to_string(ERR_CHUNK_SIZE_SYNTAX), r.body);
	EXPECT_EQ("close", r.header("Connection"));
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}

TEST_F(HttpServerCycleTest, UpgradedConnectionEchoesUntilHalfClose) {
	startServer(Json::Value(), [](TestHttpServer &s) {
		s.allowUpgrade = true;
	});
	int fd = connectToServer();
	// "first" travels in the same write as the head, so bytes already read along with it have to
	// be handed on to the upgraded stream.
	writeAll(fd, "GET /echo HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst");
	Response r = readResponse(fd, true);
	EXPECT_EQ(101, r.status);
	// A blank line and a full request are sent on purpose: after the 101 they are plain data and
	// must come back unparsed.
	writeAll(fd, " second\r\n\r\nGET / HTTP/1.1\r\n\r\n");
	std::string expected = "first second\r\n\r\nGET / HTTP/1.1\r\n\r\n";
	EXPECT_EQ(expected, readBytes(fd, expected.size()));
	// The end of the client's input makes the server close its side too, so neither end is left
	// half open.
	shutdown(fd, SHUT_WR);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}


/***** Request objects *****/

TEST_F(HttpServerCycleTest, RequestObjectsComeFromTheFreelist) {
	startServer();
	for (int i = 0; i < 3; i++) {
		int fd = connectToServer();
		writeAll(fd, GET_HELLO);
		readResponse(fd);
		writeAll(fd, GET_HELLO);
		readResponse(fd);
		close(fd);
		// The next connection starts only when this client is gone, so that its request objects
		// can be back on the freelist and be taken again.
		waitUntil([this]() {
			return server->activeClientCount == 0;
		});
	}
	// A request answered inside the data callback is still held by it while
	// the next one begins: two objects take turns.
	Json::Value state = inspect();
	EXPECT_EQ(2u, state["free_request_count"].asUInt());
	// Three connections with two requests each. Six requests served by two created objects is what
	// shows the reuse.
	EXPECT_EQ(6u, state["total_requests_begun"].asUInt());
	onLoop([this]() {
		EXPECT_EQ(2u, server->requestObjectsCreated);
		EXPECT_EQ(0u, server->headerParserStatesInUse);
	});
}

TEST_F(HttpServerCycleTest, FreelistLimitZeroDestroysRequestObjects) {
	Json::Value config;
	// With room for no spare object, a finished request is destroyed instead of kept, and each new
	// one has to be created.
	config["request_freelist_limit"] = 0;
	startServer(config);
	int fd = connectToServer();
	for (int i = 0; i < 3; i++) {
		writeAll(fd, GET_HELLO);
		readResponse(fd);
	}
	close(fd);
	waitUntil([this]() {
		return server->activeClientCount == 0;
	});
	EXPECT_EQ(0u, inspect()["free_request_count"].asUInt());
	onLoop([this]() {
		EXPECT_EQ(4u, server->requestObjectsCreated);  // 3 + the one waiting at the end
	});
}

TEST_F(HttpServerCycleTest, LingeringReferenceKeepsItsRequest) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "GET /hold HTTP/1.1\r\n\r\n");
	// The handler answers but keeps a reference in heldRequests, so this request object cannot be
	// recycled although its response is complete.
	EXPECT_EQ("held", readResponse(fd).body);
	writeAll(fd, "GET /async HTTP/1.1\r\n\r\n");
	readResponse(fd);

	Json::Value clients = inspect()["active_clients"];
	ASSERT_EQ(1u, clients.size());
	// The clients are keyed by name, and the assertion above guarantees that there is a first one.
	const Json::Value &client = clients[clients.getMemberNames()[0]];
	EXPECT_EQ(1u, client["lingering_request_count"].asUInt());
	// Two, although a third request object is already waiting: a request counts as begun only
	// after its head has been received.
	EXPECT_EQ(2u, client["requests_begun"].asUInt());
	EXPECT_EQ("PARSING_HEADERS", client["current_request"]["http_state"].asString());

	onLoop([this]() {
		// Dropped on the loop thread, where the object can be recycled at once; the count read
		// next is therefore already 0.
		server->heldRequests.clear();
	});
	clients = inspect()["active_clients"];
	EXPECT_EQ(0u, clients[clients.getMemberNames()[0]]["lingering_request_count"].asUInt());
	close(fd);
}

// A head holds a parser state from its first byte on; a connection kept
// alive between requests holds none.
TEST_F(HttpServerCycleTest, ParserStatesAreHeldOnlyWhileAHeadArrives) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	onLoop([this]() {
		EXPECT_EQ(1u, server->activeClientCount);
		// Read together with the client count: the connection is still open, so the zero does not
		// come from a disconnect.
		EXPECT_EQ(0u, server->headerParserStatesInUse);
	});
	// Stops in the middle of a header value, so the head stays incomplete and its parser state
	// stays in use.
	writeAll(fd, "GET /hello HTTP/1.1\r\nHost: te");
	waitUntil([this]() {
		return headBytesOfFirstClient() > 0;
	});
	onLoop([this]() {
		EXPECT_EQ(1u, server->headerParserStatesInUse);
	});
	// Leaving in the middle of a head must give the state back as well, otherwise each aborted
	// request would lose one.
	close(fd);
	waitUntil([this]() {
		return server->activeClientCount == 0;
	});
	onLoop([this]() {
		EXPECT_EQ(0u, server->headerParserStatesInUse);
	});
}


/***** Ends of connections *****/

TEST_F(HttpServerCycleTest, ClientGoneWhileTheResponseIsFlushing) {
	// The client object is reused, so what it kept of the request shows.
	Json::Value config;
	config["client_freelist_limit"] = 1;
	startServer(config);
	int fd = connectToServer();
	writeAll(fd, "GET /big HTTP/1.1\r\n\r\n");
	waitUntil([this]() {
		return server->totalRequestsBegun == 1;
	});
	// The 8 MB cannot all be written yet; closing with unread data resets
	// the connection, so the next write fails.
	struct linger lin = { 1, 0 };
	// Linger on with a zero time-out makes close() send a reset instead of an orderly end,
	// whatever is still unread.
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
	close(fd);
	waitUntil([this]() {
		// Both counts matter: a client that is no longer active stays among the disconnected ones
		// while something still refers to it.
		return server->activeClientCount == 0 && server->disconnectedClientCount == 0;
	});
	// Exactly one spare object: the request whose write failed was released, and released once.
	EXPECT_EQ(1u, inspect()["free_request_count"].asUInt());

	// The server carries on.
	fd = connectToServer();
	writeAll(fd, GET_HELLO);
	EXPECT_EQ("path=/hello", readResponse(fd).body);
	Json::Value clients = inspect()["active_clients"];
	ASSERT_EQ(1u, clients.size());
	// The new connection may be using the old client object, so a count left over from the aborted
	// request would show up here.
	EXPECT_EQ(0u, clients[clients.getMemberNames()[0]]["lingering_request_count"].asUInt());
	close(fd);
}

TEST_F(HttpServerCycleTest, EofWhileTheResponseIsFlushingEndsTheConnection) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "GET /big HTTP/1.1\r\n\r\n");
	waitUntil([this]() {
		return server->totalRequestsBegun == 1;
	});
	// The client has finished sending but still reads. The server has to deliver the whole
	// response before it closes.
	shutdown(fd, SHUT_WR);
	// Let the end of input reach the server while the response is still
	// being written.
	usleep(50000);
	Response r = readResponse(fd);
	// Written from a temporary of the server's: the output keeps a copy.
	EXPECT_TRUE(r.body == std::string(8 * 1024 * 1024, 'b'));
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}

TEST_F(HttpServerCycleTest, EarlyEofOfAPendingRequestIsReported) {
	startServer();
	int fd = connectToServer();
	// This request stays unanswered until answerManualRequests() is called, which leaves time for
	// the end of input to arrive while it is pending.
	writeAll(fd, "GET /manual HTTP/1.1\r\n\r\n");
	shutdown(fd, SHUT_WR);
	waitUntil([this]() {
		return !server->earlyReadErrors.empty();
	});
	onLoop([this]() {
		EXPECT_EQ(std::vector<int>{ ERR_CLIENT_CLOSED_EARLY }, server->earlyReadErrors);
		// A borrowed pointer, valid while manualRequests holds the reference; it is used up before
		// the requests are answered below.
		const TestRequest *req = server->manualRequests[0].get();
		EXPECT_EQ("The client connection is closed before the request is done processing (errno=-1020)",
			server->inspectRequestStateAsJson(req)["next_request_early_read_error"].asString());
		server->answerManualRequests();
	});
	EXPECT_EQ("manual", readResponse(fd).body);
	// Asked for keep-alive, but the replayed end of input ends the connection.
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
}


/***** State documents *****/

TEST_F(HttpServerCycleTest, RequestStateDocument) {
	startServer();
	Json::Value state = inspect();
	// No statistics interval has ended yet, and the speed is null rather than 0, so "unknown"
	// differs from "no requests".
	EXPECT_TRUE(state["request_begin_speed"]["1m"]["value"].isNull());
	EXPECT_EQ("1 hour", state["request_begin_speed"]["1h"]["averaged_over"].asString());

	int fd = connectToServer();
	// Two of ten body bytes keep the request in PARSING_BODY, so its document can be examined
	// without racing against its end.
	writeAll(fd, "POST /body?x=1 HTTP/1.1\r\nHost: example.org\r\nContent-Length: 10\r\n\r\nab");
	waitUntil([this]() {
		return server->totalRequestsBegun == 1;
	});
	Json::Value clients = inspect()["active_clients"];
	Json::Value req = clients[clients.getMemberNames()[0]]["current_request"];
	EXPECT_EQ("PARSING_BODY", req["http_state"].asString());
	EXPECT_EQ("POST", req["method"].asString());
	EXPECT_EQ("/body?x=1", req["path"].asString());
	EXPECT_EQ("example.org", req["host"].asString());
	EXPECT_EQ("CONTENT_LENGTH", req["request_body_type"].asString());
	EXPECT_EQ(10u, req["content_length"].asUInt());
	EXPECT_EQ(2u, req["request_body_already_read"].asUInt());
	EXPECT_FALSE(req["request_body_fully_read"].asBool());
	EXPECT_TRUE(req["last_data_send_time"].isNull());
	EXPECT_TRUE(req["last_data_receive_time"].isObject());
	// A member that does not apply to a Content-Length body is left out of the document, not set
	// to false.
	EXPECT_FALSE(req.isMember("end_chunk_reached"));
	EXPECT_EQ(1, req["refcount"].asInt());

	// Only the head has begun on the next connection.
	int fd2 = connectToServer();
	writeAll(fd2, "GET");
	waitUntil([this]() {
		return server->activeClientCount == 2;
	});
	clients = inspect()["active_clients"];
	// Picks the request by its state, not by position, because the test makes no assumption about
	// the order of the names.
	for (const std::string &name: clients.getMemberNames()) {
		const Json::Value &r = clients[name]["current_request"];
		if (r["http_state"].asString() == "PARSING_HEADERS") {
			// While a head is still arriving there is no method, path or body to report, so the
			// document is limited to two members.
			EXPECT_EQ(2u, r.size()) << r.toStyledString();
		}
	}
	close(fd);
	close(fd2);
}

TEST_F(HttpServerCycleTest, Debug3HeadDumpsRedactSecretHeaderValues) {
	LogFile logFile("debug3");

	// Context settings are read at the start of the server, so this has to come before
	// startServer().
	contextConfig["secure_mode_password"] = "password";
	startServer();
	int fd = connectToServer();
	// The second read continues the password's value.
	writeAll(fd, "GET /hello HTTP/1.1\r\n!~: pass");
	// Ensures that the first part has been read, and so dumped, by itself before the rest is sent;
	// otherwise both could arrive in one read and the split would not be tested.
	waitUntil([this]() {
		return server->totalBytesConsumed > 0;
	});
	writeAll(fd, "word\r\n!~FLAGS: flagvalue\r\n!~: \r\nHost: visible\r\n\r\n");
	EXPECT_EQ("path=/hello", readResponse(fd).body);
	close(fd);
	stopServer();
	std::string log = logFile.read();
	EXPECT_NE(std::string::npos, log.find("bytes of HTTP header: \"GET /hello HTTP/1.1\\r\\n!~:[REDACTED]\""))
		<< log;
	// The second dump opens with [REDACTED]: the redaction remembers across reads that it is
	// inside a secret value. An empty value is replaced as well, so its emptiness does not show.
	EXPECT_NE(std::string::npos, log.find("bytes of HTTP header: \"[REDACTED]\\r\\n!~FLAGS:[REDACTED]\\r\\n"
		"!~:[REDACTED]\\r\\nHost: visible\\r\\n\\r\\n\""));
	// Searching for the two halves covers the complete password too, including one that came from
	// the configuration.
	EXPECT_EQ(std::string::npos, log.find("pass"));
	EXPECT_EQ(std::string::npos, log.find("word"));
	EXPECT_EQ(std::string::npos, log.find("flagvalue"));
}

TEST_F(HttpServerCycleTest, Debug3HeadDumpsRedactClientCredentials) {
	LogFile logFile("debug3");
	startServer();
	int fd = connectToServer();
	// The second read continues the name of a Cookie header.
	writeAll(fd, "GET /hello HTTP/1.1\r\nAuthorization: Basic c2Vj\r\nCoo");
	waitUntil([this]() {
		return server->totalBytesConsumed > 0;
	});
	writeAll(fd, "kie: a=cookievalue\r\nHost: visible\r\n\r\n");
	EXPECT_EQ("path=/hello", readResponse(fd).body);
	close(fd);
	stopServer();
	std::string log = logFile.read();
	EXPECT_NE(std::string::npos, log.find("bytes of HTTP header: \"GET /hello HTTP/1.1\\r\\n"
		"Authorization:[REDACTED]\\r\\nCoo\"")) << log;
	// "Coo" alone could not be recognised and was printed. Here "kie" has to be joined with it to
	// know that the value is a cookie.
	EXPECT_NE(std::string::npos, log.find("bytes of HTTP header: \"kie:[REDACTED]\\r\\nHost"));
	EXPECT_EQ(std::string::npos, log.find("c2Vj"));
	EXPECT_EQ(std::string::npos, log.find("cookievalue"));
}


/***** Settings, statistics, references from other threads, shutdown *****/

TEST_F(HttpServerCycleTest, LiveChangeOfTheFreelistLimit) {
	startServer();
	onLoop([this]() {
		std::vector<ConfigKit::Error> errors;
		HttpServerConfigChangeRequest bad;
		Json::Value updates;
		updates["request_freelist_limit"] = -1;
		EXPECT_FALSE(server->prepareConfigChange(updates, errors, bad));
		// A rejected change leaves the running limit at its default of 1024.
		EXPECT_EQ(1024u, server->httpConfigRlz.requestFreelistLimit);

		errors.clear();
		HttpServerConfigChangeRequest req;
		updates["request_freelist_limit"] = 0;
		ASSERT_TRUE(server->prepareConfigChange(updates, errors, req));
		// A successful prepare still changes nothing; the new limit takes effect at the commit,
		// both in the cached value and in the configuration.
		EXPECT_EQ(1024u, server->httpConfigRlz.requestFreelistLimit);
		server->commitConfigChange(req);
		EXPECT_EQ(0u, server->httpConfigRlz.requestFreelistLimit);
		EXPECT_EQ(0u, server->config["request_freelist_limit"].asUInt());
	});
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	close(fd);
	waitUntil([this]() {
		return server->activeClientCount == 0;
	});
	// The limit also governs objects already in use: this request ended after the change and no
	// spare was kept.
	EXPECT_EQ(0u, inspect()["free_request_count"].asUInt());
}

TEST_F(HttpServerCycleTest, LastReferenceDroppedOnAnotherThread) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, "GET /hold HTTP/1.1\r\n\r\n");
	readResponse(fd);
	close(fd);
	waitUntil([this]() {
		// The connection is gone, but the held request keeps its client alive, so one client
		// remains counted as disconnected.
		return server->activeClientCount == 0 && server->disconnectedClientCount == 1;
	});
	std::unique_ptr<TestHttpServer::RequestRef> ref;
	onLoop([&]() {
		// Moves the reference out without dropping it. The clear() then removes an emptied entry,
		// and `ref` is the last holder.
		ref.reset(new TestHttpServer::RequestRef(std::move(server->heldRequests[0])));
		server->heldRequests.clear();
	});
	unsigned int freeBefore = inspect()["free_request_count"].asUInt();
	ref.reset();  // on this thread: the loop recycles it
	waitUntil([this]() {
		// The release is handed to the loop and finishes some time later, so the test has to wait.
		// The client disappears together with the request that kept it.
		return server->disconnectedClientCount == 0;
	});
	EXPECT_EQ(freeBefore + 1, inspect()["free_request_count"].asUInt());
}

TEST_F(HttpServerCycleTest, RequestBeginSpeeds) {
	double now = 1000;
	startServer(Json::Value(), [&now](TestHttpServer &s) {
		// The server reads the variable through this reference on the loop thread, so later
		// changes to it are made inside onLoop.
		s.forcedClock = [&now]() { return now; };
		// Starts the statistics interval at the forced time; otherwise its length would be
		// measured from a different clock.
		s.lastStatisticsUpdateTime = now;
	});
	int fd = connectToServer();
	for (int i = 0; i < 10; i++) {
		writeAll(fd, GET_HELLO);
		readResponse(fd);
	}
	close(fd);
	onLoop([&]() {
		// Ten requests in 5 seconds make 2 per second, or 120 per minute. As the first sample it
		// becomes the value of both averages unchanged.
		now += 5;
		server->onStatisticsUpdateTimeout(&server->statisticsUpdateWatcher, EV_TIMER);
	});
	Json::Value speed = inspect()["request_begin_speed"];
	EXPECT_EQ(120, speed["1m"]["value"].asDouble());  // 2 per second
	EXPECT_EQ(120, speed["1h"]["value"].asDouble());
	EXPECT_EQ("minute", speed["1h"]["per"].asString());
	onLoop([&]() {
		// No request began in this interval, so the new sample is 0 and the one-minute average
		// falls from 120 to about 93.49.
		now += 5;
		server->onStatisticsUpdateTimeout(&server->statisticsUpdateWatcher, EV_TIMER);
	});
	speed = inspect()["request_begin_speed"];
	EXPECT_DOUBLE_EQ(capFloatPrecision(120 * (1 - 0.22092219194555585)),
		speed["1m"]["value"].asDouble());
}

TEST_F(HttpServerCycleTest, CompactFreesSpareRequestObjects) {
	LogFile logFile("info");

	startServer();
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	close(fd);
	waitUntil([this]() {
		return server->activeClientCount == 0;
	});
	unsigned int spare = inspect()["free_request_count"].asUInt();
	// With no spare objects the rest of the test would prove nothing.
	EXPECT_GT(spare, 0u);
	onLoop([this]() {
		server->compact(LoggingKit::INFO);
		EXPECT_EQ(0u, server->freeRequestCount);
	});
	stopServer();
	std::string log = logFile.read();
	EXPECT_NE(std::string::npos, log.find("[Server] Freed " + std::to_string(spare)
		+ " spare request objects\n")) << log;
}

TEST_F(HttpServerCycleTest, GracefulShutdownWaitsForRequestsInProgress) {
	startServer(Json::Value(), [](TestHttpServer &s) {
		s.allowUpgrade = true;
	});
	int idle = connectToServer();
	int upgraded = connectToServer();
	int serving = connectToServer();
	writeAll(upgraded, "GET /echo HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
	readResponse(upgraded, true);
	writeAll(serving, "GET /manual HTTP/1.1\r\n\r\n");
	waitUntil([this]() {
		// Shutdown may begin only when all three connections are accepted and the pending request
		// has reached its handler.
		return server->manualRequests.size() == 1 && server->activeClientCount == 3;
	});

	onLoop([this]() {
		server->shutdown(false);
	});
	// Upgraded and idle connections are cut; the one being served stays.
	EXPECT_TRUE(peerClosed(upgraded));
	EXPECT_TRUE(peerClosed(idle));
	onLoop([this]() {
		EXPECT_EQ(1u, server->activeClientCount);
		// The shutdown could not finish until now; answering the request releases the last
		// connection it waits for.
		server->answerManualRequests();
	});
	// Not kept alive while shutting down.
	Response r = readResponse(serving);
	EXPECT_EQ("close", r.header("Connection"));
	EXPECT_TRUE(peerClosed(serving));
	close(idle);
	waitUntil([this]() {
		return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
	});
	close(upgraded);
	close(serving);
}

TEST_F(HttpServerCycleTest, UpgradeHeadDuringShutdownGets503) {
	startServer(Json::Value(), [](TestHttpServer &s) {
		s.allowUpgrade = true;
	});
	// A head already begun when the shutdown starts: the client stays.
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	// One header line without the closing blank line. The connection is no longer idle, which is
	// what spares it from being cut below.
	writeAll(fd, "GET /echo HTTP/1.1\r\n");
	waitUntil([this]() {
		return headBytesOfFirstClient() > 0;
	});
	onLoop([this]() {
		server->shutdown(false);
	});
	// An upgraded connection would be cut by the shutdown: refused.
	writeAll(fd, "Connection: Upgrade\r\nUpgrade: echo\r\n\r\nraw");
	std::string reply = readUntilEof(fd);
	close(fd);
	// The 21 in Content-Length is "Server shutting down" plus its line break. Nothing may follow
	// it, so the raw bytes after the head are not echoed.
	boost::regex expected(
		"HTTP/1\\.1 503 Service Unavailable\r\n"
		"Status: 503 Service Unavailable\r\n"
		"Content-Type: text/html; charset=UTF-8\r\n"
		"Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"
		"Connection: close\r\n"
		"Content-Length: 21\r\n"
		"cache-control: no-cache, no-store, must-revalidate\r\n"
		"\r\n"
		"Server shutting down\n");
	EXPECT_TRUE(boost::regex_match(reply, expected)) << reply;
	waitUntil([this]() {
		return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
	});
	// The refused head never began.
	EXPECT_EQ(1u, inspect()["total_requests_begun"].asUInt());
}

TEST_F(HttpServerCycleTest, IdleKeptAliveClientIsDisconnectedByAGracefulShutdown) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	onLoop([this]() {
		server->shutdown(false);
	});
	// No byte of a second request was sent, so the shutdown treats the connection as idle even
	// though it has served a request.
	EXPECT_TRUE(peerClosed(fd));
	waitUntil([this]() {
		return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
	});
	close(fd);
}

TEST_F(HttpServerCycleTest, InvalidHeadDuringShutdownGets503AndEnds) {
	startServer();
	int fd = connectToServer();
	writeAll(fd, GET_HELLO);
	readResponse(fd);
	writeAll(fd, "GET / ");
	waitUntil([this]() {
		return headBytesOfFirstClient() > 0;
	});
	onLoop([this]() {
		server->shutdown(false);
		// From now on the server would cut this connection.
		server->disconnectAllOnShutdown = true;
	});
	// Completes a head with an unsupported version. Outside a shutdown that earns a 505; here the
	// 503 takes precedence, and it still has to be delivered in full before the connection ends.
	writeAll(fd, "HTTP/1.2\r\n\r\n");
	Response r = readResponse(fd);
	EXPECT_EQ(503, r.status);
	EXPECT_EQ("Server shutting down\n", r.body);
	EXPECT_TRUE(peerClosed(fd));
	close(fd);
	waitUntil([this]() {
		return server->serverState == TestHttpServer::FINISHED_SHUTDOWN;
	});
}

TEST_F(HttpServerCycleTest, GrownPoolsAreNotReused) {
	startServer();
	int fd = connectToServer();
	std::string headers;
	// 400 headers need more memory than a fresh request pool offers, so the pool has to grow.
	for (int i = 0; i < 400; i++) {
		headers += "X-Header-" + std::to_string(i) + ": value\r\n";
	}
	writeAll(fd, "GET /a HTTP/1.1\r\n" + headers + "\r\n");
	readResponse(fd);
	close(fd);
	waitUntil([this]() {
		return server->activeClientCount == 0;
	});
	onLoop([this]() {
		bool grownPoolDropped = false;
		// Walks the spare objects through their list links. One without a pool is a request whose
		// enlarged pool was released instead of being kept along with it.
		for (TestRequest *req = server->freeRequests.first; req != NULL; req = req->nextRequest.next) {
			grownPoolDropped = grownPoolDropped || req->pool == NULL;
		}
		EXPECT_TRUE(grownPoolDropped);
	});
	// A spare object without a pool must get a new one before it can serve again.
	fd = connectToServer();
	writeAll(fd, GET_HELLO);
	EXPECT_EQ("path=/hello", readResponse(fd).body);
	close(fd);
}
