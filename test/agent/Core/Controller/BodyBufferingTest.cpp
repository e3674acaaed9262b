// Request body buffering (the "B" flag) through the harness: the whole
// body is read before the checkout, reaches a raw application with a fixed
// length, spills to an unnamed buffer file when large, is bounded by
// "max_request_body_buffer_size", and a cut or failed upload never reaches
// the pool. With "expect: 100-continue" the client gets one interim
// response, whoever else would send one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>
#include <LogFile.h>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"
#include "RawAppFixture.h"

using namespace ControllerTest;
using namespace std;

namespace {

const string OK_REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The pairs of a session block as "NAME=value\n" lines, and what follows it.
string
sessionPairs(const string &data, string *body) {
	// The block starts with its length in four bytes, highest first: 0, 0, 1, 2 gives 1 * 256 + 2
	// = 258. The cast to unsigned char keeps a byte above 127 from being sign-extended over the
	// higher bits.
	uint32_t length = 0;
	for (int i = 0; i < 4 && (size_t) i < data.size(); i++) {
		length = (length << 8) | (unsigned char) data[i];
	}
	string block = data.substr(4, length);
	string lines;
	size_t pos = 0;
	// Each name and each value must end in a NUL. "CONTENT_LENGTH", NUL, "10", NUL becomes
	// "CONTENT_LENGTH=10" and a newline, and `pos` moves past the second NUL to the next name.
	while (pos < block.size()) {
		size_t nameEnd = block.find('\0', pos);
		size_t valueEnd = block.find('\0', nameEnd + 1);
		lines += block.substr(pos, nameEnd - pos) + "="
			+ block.substr(nameEnd + 1, valueEnd - nameEnd - 1) + "\n";
		pos = valueEnd + 1;
	}
	*body = data.substr(4 + length);
	return lines;
}

// Fixture with one raw application behind one harness, whose buffer files go to `bufferDir`. The
// harness is taken down before the application, so the controllers have stopped before the sockets
// they talk to go away.
struct BodyBufferingTest: public testing::Test {
	std::unique_ptr<LogFile> log;
	std::unique_ptr<RawApp> app { new RawApp() };
	TestSupport::TempDir bufferDir;
	std::unique_ptr<ControllerHarness> harness;

	void start(const string &protocol, Json::Value config = Json::Value(Json::objectValue),
		const char *logLevel = "debug2", const string &reply = OK_REPLY)
	{
		// The order matters: the log is opened before anything can write to it, the application is
		// started before its address is asked for, and the pool gets protocol and addresses before
		// the harness can take requests. `config` is a copy, so adding the buffer directory does
		// not change the caller's document.
		log.reset(new LogFile(logLevel));
		app->reply = reply;
		app->start();
		config["context"]["file_buffered_channel_buffer_dir"] = bufferDir.path();
		harness.reset(new ControllerHarness(config));
		harness->pool->sessionProtocol = protocol;
		harness->pool->appAddresses = { app->address() };
		harness->start();
	}

	void TearDown() override {
		harness.reset();
		app.reset();
	}

	string logText() {
		// Stopping the harness first means that no controller is still logging while the file is
		// read. The harness is gone afterwards, so anything wanted from it must be fetched
		// earlier.
		harness.reset();
		return log->read();
	}

	static string head(const HeaderList &headers, const string &flags = "B") {
		// Gives the request head only; callers append the body. "secret" equals the harness's
		// default "secure_mode_password".
		return moduleRequest({ { "CORVANE_APP_GROUP_NAME", "buf" },
			{ "CORVANE_APP_ROOT", "/srv/buf" }, { "CORVANE_APP_TYPE", "python" },
			{ "FLAGS", flags } }, "secret", headers, "POST", "/upload");
	}

	// What the application received for one whole request.
	RawApp::Received sendAndReceive(const string &request) {
		int fd = harness->connectUnix();
		writeAll(fd, request);
		Response r = readResponse(fd);
		close(fd);
		// EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a
		// function returning void.
		EXPECT_EQ(200, r.status) << r.raw;
		vector<RawApp::Received> all = app->waitFor(1);
		return all.empty() ? RawApp::Received() : all.back();
	}
};

} // namespace

TEST_F(BodyBufferingTest, BufferedBodiesReachTheAppWithAFixedLength) {
	// Chunks of 3, 3 and 4 bytes, 10 in all, which is the length both protocols must announce to
	// the application.
	const string CHUNKED_BODY = "3\r\nabc\r\n3\r\ndef\r\n4\r\nghij\r\n0\r\n\r\n";
	struct Case {
		const char *name;
		string protocol;
		string request;
		string body;
	} cases[] = {
		{ "3 chunks, session", "session",
		  head({ { "Transfer-Encoding", "chunked" } }) + CHUNKED_BODY, "abcdefghij" },
		{ "3 chunks, HTTP", "http",
		  head({ { "Transfer-Encoding", "chunked" } }) + CHUNKED_BODY, "abcdefghij" },
		{ "1 byte, session", "session", head({ { "Content-Length", "1" } }) + "x", "x" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Each case needs its own protocol, so both sides are made anew, the harness going first
		// because it is connected to the old application.
		harness.reset();
		app.reset(new RawApp());
		start(c.protocol);
		RawApp::Received r = sendAndReceive(c.request);
		string body;
		if (c.protocol == "session") {
			string pairs = sessionPairs(r.data, &body);
			// The newline ends the match at the full number, so 100 would not pass for 10.
			EXPECT_NE(string::npos, pairs.find("CONTENT_LENGTH=" + to_string(c.body.size())
				+ "\n")) << pairs;
			EXPECT_EQ(string::npos, pairs.find("TRANSFER_ENCODING")) << pairs;
		} else {
			size_t headEnd = r.data.find("\r\n\r\n") + 4;
			string appHead = r.data.substr(0, headEnd);
			body = r.data.substr(headEnd);
			EXPECT_NE(string::npos, appHead.find("\r\ncontent-length: 10\r\n")) << appHead;
			// Without its first letter the name matches both "Transfer-" and "transfer-".
			EXPECT_EQ(string::npos, appHead.find("ransfer-")) << appHead;
		}
		EXPECT_EQ(c.body, body);
	}
}

TEST_F(BodyBufferingTest, LargeBodyIsHeldInAnUnnamedFileUntilItsLastByte) {
	start("http");
	// Holding the checkout stops the request between the end of buffering and the sending, which
	// gives time to look at the buffer file.
	harness->pool->answer = TestPool::HOLD;
	string body(20 * 1024 * 1024, '\0');
	for (size_t i = 0; i < body.size(); i++) {
		// The pattern moves on by one in each 4096-byte block: byte 0 of the first block is 0,
		// that of the second is (28672 + 1) mod 256 = 1. Neighbouring blocks that were swapped or
		// repeated therefore show up.
		body[i] = (char) (i * 7 + i / 4096);
	}
	int fd = harness->connectUnix();
	writeAll(fd, head({ { "Content-Length", to_string(body.size()) } })
		+ body.substr(0, body.size() - 1));
	// Leaves time for a premature checkout to appear; without the pause the check below could pass
	// merely by being early.
	usleep(300000);
	// Nothing is checked out while a byte is missing.
	EXPECT_TRUE(harness->recordedOptions().empty());
	writeAll(fd, body.substr(body.size() - 1));
	// Writing 20 MB to the buffer file may take a while on a loaded machine.
	for (int i = 0; i < 3000 && harness->pool->heldCount() == 0; i++) {
		// At most 3000 waits of 10 ms, about 30 seconds, and the loop ends as soon as the checkout
		// is held.
		usleep(10000);
	}
	ASSERT_EQ(1u, harness->pool->heldCount());
	// The body waits on disk, in a file without a name.
	EXPECT_EQ(1u, TestSupport::descriptorsInto(bufferDir.path()));
	EXPECT_EQ(0, TestSupport::countEntries(bufferDir.path().c_str()));

	harness->pool->answerHeld();
	Response r = readResponse(fd);
	close(fd);
	EXPECT_EQ(200, r.status);
	vector<RawApp::Received> all = app->waitFor(1);
	ASSERT_EQ(1u, all.size());
	size_t headEnd = all[0].data.find("\r\n\r\n") + 4;
	EXPECT_EQ(body.size(), all[0].data.size() - headEnd);
	// A failed EXPECT_EQ on the strings would print 20 MB twice.
	EXPECT_TRUE(all[0].data.compare(headEnd, string::npos, body) == 0);
	harness.reset();
	EXPECT_EQ(0u, TestSupport::descriptorsInto(bufferDir.path()));
	EXPECT_EQ(0, TestSupport::countEntries(bufferDir.path().c_str()));
}

// With a limit of 1000 the first case is one byte over and is refused on its header alone. In the
// second, 258 is hexadecimal for 600: the first chunk fits, the second makes 1200. No closing
// chunk is sent, so the answer has to come while the body is still unfinished.
TEST_F(BodyBufferingTest, BodiesOverTheLimitGet413WithoutCheckout) {
	struct Case {
		const char *name;
		string request;
	} cases[] = {
		{ "Content-Length above the limit, no body sent",
		  head({ { "Content-Length", "1001" } }) },
		{ "chunked body passing the limit",
		  head({ { "Transfer-Encoding", "chunked" } }) + "258\r\n" + string(600, 'a') + "\r\n"
		  + "258\r\n" + string(600, 'b') + "\r\n" },
	};
	Json::Value config;
	config["controller"]["max_request_body_buffer_size"] = 1000;
	start("session", config);
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		int fd = harness->connectUnix();
		writeAll(fd, c.request);
		Response r = readResponse(fd);
		EXPECT_EQ(413, r.status) << r.raw;
		EXPECT_EQ("<h1>Request Entity Too Large</h1>", r.body);
		EXPECT_EQ("close", r.header("Connection"));
		EXPECT_TRUE(peerClosed(fd));
		close(fd);
	}
	EXPECT_TRUE(harness->recordedOptions().empty());
}

TEST_F(BodyBufferingTest, ReadErrorsBeforeTheEndNeverReachThePool) {
	struct Case {
		const char *name;
		bool reset;
		string logged;
	} cases[] = {
		{ "client reset", true,
		  "error reading request body: Connection reset by peer (errno=104)" },
		{ "end of input before the end", false,
		  "error reading request body: Unexpected end-of-stream (errno=" },
	};
	start("session", Json::Value(Json::objectValue), "warn");
	for (const Case &c: cases) {
		// Over TCP: only there does a close with SO_LINGER 0 reset.
		int fd = harness->connectTcp();
		writeAll(fd, head({ { "Content-Length", "100000" } }) + "partial");
		// Lets the controller start on the partial body, so that the cut meets it while reading.
		usleep(100000);
		if (c.reset) {
			// Lingering switched on with a time of 0 makes close() send a reset instead of an
			// orderly end, which the controller reads as errno 104 on Linux.
			struct linger lin = { 1, 0 };
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
		} else {
			// Only the sending side is shut, so the controller sees end of input while the client
			// waits for it to close the connection.
			shutdown(fd, SHUT_WR);
			readUntilEof(fd);
		}
		close(fd);
	}
	usleep(200000);
	EXPECT_TRUE(harness->recordedOptions().empty());
	// Has to come after the look at the recorded options, because logText() destroys the harness.
	string text = logText();
	for (const Case &c: cases) {
		EXPECT_NE(string::npos, text.find(c.logged)) << c.name << "\n" << text;
	}
}

// Either the controller or the HTTP application could send the interim response. The second case's
// application sends one of its own, and the client must still see exactly one.
TEST_F(BodyBufferingTest, OneInterimResponseWhenTheClientExpects100Continue) {
	struct Case {
		const char *name;
		string protocol;
		// An HTTP application answers the expectation itself.
		string appReply;
	} cases[] = {
		{ "session app", "session", OK_REPLY },
		{ "HTTP app", "http", "HTTP/1.1 100 Continue\r\n\r\n" + OK_REPLY },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		harness.reset();
		app.reset(new RawApp());
		start(c.protocol, Json::Value(Json::objectValue), "debug2", c.appReply);
		int fd = harness->connectUnix();
		writeAll(fd, head({ { "Expect", "100-Continue" }, { "Content-Length", "4" } }));
		// The body is sent only after the interim response.
		string data;
		char buf[4096];
		// Reads up to the first blank line. Leaving on 0 or an error also covers the client
		// socket's receive timeout, so a missing interim response fails the comparison below
		// instead of hanging.
		while (data.find("\r\n\r\n") == string::npos) {
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n <= 0) {
				break;
			}
			data.append(buf, n);
		}
		EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", data);
		writeAll(fd, "body");
		Response r = readResponse(fd);
		close(fd);
		EXPECT_EQ(200, r.status) << r.raw;
		// The interim response was already consumed above, so another one found here would be a
		// second.
		EXPECT_EQ(string::npos, r.raw.find("100 Continue")) << r.raw;
		vector<RawApp::Received> all = app->waitFor(1);
		ASSERT_EQ(1u, all.size());
		// Only the tail is compared, because what precedes the body differs between the session
		// protocol and HTTP.
		EXPECT_EQ("body", all[0].data.substr(all[0].data.size() - 4));
	}
}
