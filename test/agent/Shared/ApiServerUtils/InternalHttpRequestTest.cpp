// The internal HTTP exchange on the calling thread, against the fake
// watchdog's socket: the head it sends, how it reads an answer without a
// body reader, and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <memory>
#include <TestSupport.h>
#include "Shared/ApiServerUtils/InternalHttpRequest.h"
#include "FakeWatchdog.h"

using namespace ApiServerUtils;
using namespace ApiServerUtilsTest;

namespace {

// The request is aimed at a socket in the test's own temporary directory, where nothing listens
// until startPeer() is called.
class InternalHttpRequestTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;
	std::unique_ptr<FakeWatchdog> peer;
	InternalHttpRequestBase req;
	InternalHttpResponseBase resp;

	void SetUp() override {
		req.address = "unix:" + dir.file("peer.sock");
		req.path = "/status";
	}

	// reset() destroys the old fake only after the new one has been built, so a test that starts a
	// second one on the same path calls peer.reset() first.
	void startPeer(const std::string &response, bool silent = false) {
		FakeWatchdog::Script script;
		script.response = response;
		script.silent = silent;
		peer.reset(new FakeWatchdog(dir.file("peer.sock"), script));
	}

	std::string header(const char *name) {
		const std::string *value;
		return resp.headers.lookup(name, &value) ? *value : "(none)";
	}
};

TEST_F(InternalHttpRequestTest, HeadHoldsMethodPathHeadersAndConnectionClose) {
	req.method = HTTP_POST;
	req.headers.insert("X-One", "1");
	EXPECT_EQ("POST /status HTTP/1.1\r\nX-One: 1\r\nConnection: close\r\n\r\n",
		buildInternalHttpRequestHead(req));
	EXPECT_EQ(DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT, InternalHttpRequestBase().timeout);
	EXPECT_EQ(HTTP_GET, InternalHttpRequestBase().method);
}

TEST_F(InternalHttpRequestTest, ReadsHeadersAndTheBodyToTheEnd) {
	// The repeated X-A keeps its last value, while x-a is an entry of its own: lookup is
	// case-sensitive. The body contains an empty line to show that only the first one ends the
	// head.
	startPeer("HTTP/1.0 404 Not Found\r\nX-A:  first \t\r\nX-A: second\r\n"
		"x-a: lower\r\nX-Colon: a:b\r\n\r\nbody\r\n\r\nmore");
	performInternalHttpExchange(req, resp);
	EXPECT_EQ(404, resp.status);
	EXPECT_EQ("second", header("X-A"));
	EXPECT_EQ("lower", header("x-a"));
	EXPECT_EQ("a:b", header("X-Colon"));
	EXPECT_EQ("body\r\n\r\nmore", resp.body);
	EXPECT_EQ("", resp.errorText);
	ASSERT_EQ(1u, peer->heads().size());
	EXPECT_EQ("GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", peer->heads()[0]);
	// One for each line of the head: the status line, four headers and the empty line.
	ASSERT_EQ(6u, resp.debugLines.size());
	EXPECT_EQ("Internal request response data: \"HTTP/1.0 404 Not Found\\r\\n\"",
		resp.debugLines[0]);
	// The exchange takes the time it used off the request's own timeout, so a request that is used
	// again starts with what is left.
	EXPECT_LT(req.timeout, DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT);
}

TEST_F(InternalHttpRequestTest, HeadsWithMoreHeaderLinesThanAServerTakesAreRefused) {
	std::string lines;
	// The names X-0 to X-511 are distinct, so the table's size equals the number of lines. 512 are
	// accepted; X-Last below is number 513 and makes the head invalid.
	for (int i = 0; i < 512; i++) {
		lines += "X-" + std::to_string(i) + ": v\r\n";
	}
	startPeer("HTTP/1.1 200 OK\r\n" + lines + "\r\n");
	performInternalHttpExchange(req, resp);
	EXPECT_EQ(200, resp.status);
	EXPECT_EQ(512u, resp.headers.size());

	peer.reset();
	startPeer("HTTP/1.1 200 OK\r\n" + lines + "X-Last: v\r\n\r\n");
	InternalHttpResponseBase refused;
	performInternalHttpExchange(req, refused);
	EXPECT_EQ(INTERNAL_HTTP_INVALID_HEAD, refused.status);
}

TEST_F(InternalHttpRequestTest, BodyReaderTakesOverAfterTheHead) {
	startPeer("HTTP/1.1 200 OK\r\nA: b\r\n\r\nignored");
	bool called = false;
	// With a reader set, the exchange leaves the body to it: the bytes after the head do not reach
	// resp.body, and the status set by the reader stands.
	req.bodyReader = [&](InternalHttpRequestBase &, InternalHttpResponseBase &r, BufferedIO &) {
		called = true;
		r.status = INTERNAL_HTTP_INVALID_BODY;
	};
	performInternalHttpExchange(req, resp);
	EXPECT_TRUE(called);
	EXPECT_EQ(INTERNAL_HTTP_INVALID_BODY, resp.status);
	EXPECT_EQ("", resp.body);
}

TEST_F(InternalHttpRequestTest, FailuresBecomeInternalErrors) {
	// No fake has been started yet, so there is nothing to connect to.
	performInternalHttpExchange(req, resp);
	EXPECT_EQ(INTERNAL_HTTP_INTERNAL_ERROR, resp.status);
	EXPECT_EQ(0u, resp.errorText.find("Exception: ")) << resp.errorText;

	startPeer("", true);
	InternalHttpResponseBase timedOut;
	req.timeout = 300000;
	performInternalHttpExchange(req, timedOut);
	EXPECT_EQ(INTERNAL_HTTP_INTERNAL_ERROR, timedOut.status);
	EXPECT_EQ(0u, timedOut.errorText.find("Exception: Read timeout\n")) << timedOut.errorText;

	InternalHttpResponseBase thrown;
	req.timeout = DEFAULT_INTERNAL_HTTP_REQUEST_TIMEOUT;
	peer.reset();
	startPeer("HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
	// The reader has already filled in a body when it throws. The result must hold neither that
	// nor the parsed headers, just the error.
	req.bodyReader = [](InternalHttpRequestBase &, InternalHttpResponseBase &r, BufferedIO &) {
		r.body = "partial";
		throw std::runtime_error("reader failed");
	};
	performInternalHttpExchange(req, thrown);
	EXPECT_EQ(INTERNAL_HTTP_INTERNAL_ERROR, thrown.status);
	EXPECT_EQ(0u, thrown.headers.size());
	EXPECT_EQ("", thrown.body);
	EXPECT_EQ("Exception: reader failed\n", thrown.errorText);
}

} // namespace
