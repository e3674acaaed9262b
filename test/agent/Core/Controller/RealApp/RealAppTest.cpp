// The controller in front of the application pool itself, which spawns
// the Python WSGI fixture as the test user: its cacheable route answered
// from the turbocache (the body names the application's request count, so
// a reply from the cache shows itself), and buffered request bodies that
// reach the application whole, with a fixed length, before any process is
// spawned.
//
// The cache is emptied every 2 seconds; where a store and the hit that
// should follow fall on both sides of a clear, the pair is tried again.
#include <DirectFixture.h>

#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <openssl/sha.h>
#include <json/json.h>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"

using namespace DirectTest;
using namespace std;
using ControllerTest::ControllerHarness;
using ControllerTest::HeaderList;
using ControllerTest::TestPool;

namespace {

typedef ControllerTest::Response HttpResponse;

string
sha256Hex(const string &data) {
	unsigned char digest[SHA256_DIGEST_LENGTH];
	SHA256((const unsigned char *) data.data(), data.size(), digest);
	char hex[2 * SHA256_DIGEST_LENGTH + 1];
	for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
		snprintf(hex + 2 * i, 3, "%02x", digest[i]);
	}
	return hex;
}

Json::Value
parseJson(const string &text) {
	Json::Value value;
	Json::Reader().parse(text, value);
	return value;
}

class RealAppTest: public DirectFixture {
protected:
	shared_ptr<TestPool> pool;
	unique_ptr<ControllerHarness> harness;
	unique_ptr<TestSupport::TempDir> bufferDir;
	string appRoots[2];

	void startHarness(Json::Value config = Json::Value(Json::objectValue)) {
		appRoots[0] = makeAppRoot("wsgi");
		appRoots[1] = makeAppRoot("wsgi");
		bufferDir.reset(new TestSupport::TempDir());
		config["context"]["file_buffered_channel_buffer_dir"] = bufferDir->path();
		pool = make_shared<TestPool>(context.get());
		pool->answer = TestPool::REAL;
		harness.reset(new ControllerHarness(config, pool));
		harness->start();
	}

	void SetUp() override {
#if defined(__SANITIZE_THREAD__)
		// As in the pool's end-to-end test: each process's output watcher
		// runs on a detached thread that logs its last lines after the
		// process exits, unordered against the fixture taking its logging
		// context away. The controller's own threads run under the
		// sanitizer in agent_Core_Controller_test.
		GTEST_SKIP() << "detached output watchers outlive the fixture's logging context";
#endif
		warmUpOnce();
		DirectFixture::SetUp();
	}

	void TearDown() override {
		harness.reset();
		pool.reset();
		DirectFixture::TearDown();
	}

	// The first controller of the process opens descriptors that live as
	// long as the process; the fixture counts descriptors per test.
	static void warmUpOnce() {
		static bool done = false;
		if (done) {
			return;
		}
		done = true;
		ControllerHarness warmUp((Json::Value(Json::objectValue)));
		warmUp.start();
		int fd = warmUp.connectUnix();
		ControllerTest::writeAll(fd, ControllerTest::moduleRequest({
			{ "CORVANE_APP_GROUP_NAME", "warm-up" }, { "CORVANE_APP_ROOT", "/srv/warm-up" },
			{ "CORVANE_APP_TYPE", "python" } }));
		ControllerTest::readResponse(fd);
		close(fd);
	}

	// A request of the web-server module for application `index`.
	string request(const string &path, const string &method = "GET",
		const HeaderList &extra = HeaderList(), unsigned int index = 0,
		const string &flags = "", const string &body = "")
	{
		HeaderList headers = { { "Host", "example.com" } };
		headers.insert(headers.end(), extra.begin(), extra.end());
		return ControllerTest::moduleRequest({
			{ "CORVANE_APP_GROUP_NAME", "wsgi" + to_string(index) },
			{ "CORVANE_APP_ROOT", appRoots[index] }, { "CORVANE_APP_TYPE", "python" },
			{ "CORVANE_PYTHON", "/usr/bin/python3" }, { "CORVANE_USER", TEST_USER },
			{ "CORVANE_GROUP", TEST_USER }, { "CORVANE_SPAWN_METHOD", "direct" },
			{ "FLAGS", flags } }, "secret", headers, method, path, body);
	}

	HttpResponse send(const string &text) {
		int fd = harness->connectUnix();
		ControllerTest::writeAll(fd, text);
		HttpResponse response = ControllerTest::readResponse(fd);
		close(fd);
		return response;
	}

	// Two identical requests, the second answered from the cache (tried
	// again when a clear came in between); the pair's answers.
	pair<HttpResponse, HttpResponse> storeAndHit(const string &text) {
		pair<HttpResponse, HttpResponse> result;
		for (int attempt = 0; attempt < 3; attempt++) {
			result.first = send(text);
			result.second = send(text);
			if (result.first.body == result.second.body) {
				break;
			}
		}
		return result;
	}
};

} // namespace

TEST_F(RealAppTest, CacheableRouteIsAnsweredFromTheTurbocache) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	pair<HttpResponse, HttpResponse> p = storeAndHit(request("/cacheable"));
	ASSERT_EQ(200, p.first.status) << p.first.raw;
	ASSERT_EQ(p.first.body, p.second.body) << "never answered from the cache";
	EXPECT_EQ(0u, p.first.body.find("call ")) << p.first.body;
	// The stored head, then the length, the age and the rest as for the
	// application's own answer.
	string stored = p.first.raw;
	size_t lengthEnd = stored.find("\r\n", stored.find("\r\nContent-Length: ") + 2) + 2;
	string age = p.second.header("Age");
	EXPECT_TRUE(age == "0" || age == "1" || age == "2") << p.second.raw;
	EXPECT_EQ(stored.insert(lengthEnd, "Age: " + age + "\r\n"), p.second.raw);

	// A HEAD hit: the head with the stored body's length and no body.
	int fd = harness->connectUnix();
	ControllerTest::writeAll(fd, request("/cacheable", "HEAD"));
	usleep(300000);
	char buf[8192];
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	close(fd);
	ASSERT_GT(n, 0);
	string head(buf, n);
	EXPECT_EQ((size_t) n, head.find("\r\n\r\n") + 4) << head;
	EXPECT_NE(string::npos, head.find("\r\nContent-Length: " + to_string(p.first.body.size())
		+ "\r\nAge: ")) << head;
}

TEST_F(RealAppTest, WhatMustNotBeStoredComesFreshFromTheApp) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	struct Case {
		const char *name;
		string path;
	} cases[] = {
		{ "a cookie-setting response", "/cookie" },
		{ "Content-Length 32769", "/cacheable?32769" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		HttpResponse first = send(request(c.path));
		HttpResponse second = send(request(c.path));
		ASSERT_EQ(200, second.status);
		EXPECT_NE(first.body, second.body);
		if (c.path == "/cookie") {
			// The second visitor gets a cookie of its own.
			EXPECT_NE(first.header("Set-Cookie"), second.header("Set-Cookie"));
			EXPECT_EQ(0u, second.header("Set-Cookie").find("visitor="));
		} else {
			EXPECT_EQ(32769u, second.body.size());
		}
	}
}

TEST_F(RealAppTest, TwoGroupsOnOneHostAndPathStayApart) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	for (unsigned int index = 0; index < 2; index++) {
		pair<HttpResponse, HttpResponse> p = storeAndHit(request("/cacheable", "GET",
			HeaderList(), index));
		EXPECT_EQ(p.first.body, p.second.body);
		// Each answer names its own application's root.
		EXPECT_NE(string::npos, p.second.body.find(appRoots[index])) << p.second.body;
	}
}

TEST_F(RealAppTest, TurbocachingOffEveryRequestReachesTheApp) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	Json::Value config;
	config["controller"]["turbocaching"] = false;
	startHarness(config);
	HttpResponse first = send(request("/cacheable"));
	HttpResponse second = send(request("/cacheable"));
	EXPECT_NE(first.body, second.body);
	EXPECT_EQ(string::npos, logSinceStart().find("turbocache"));
}

TEST_F(RealAppTest, BufferedBodiesReachTheAppWholeWithAFixedLength) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	struct Case {
		const char *name;
		HeaderList headers;
		string wire;
		string body;
	} cases[] = {
		{ "3 chunks of 10 bytes", { { "Transfer-Encoding", "chunked" } },
		  "3\r\nabc\r\n3\r\ndef\r\n4\r\nghij\r\n0\r\n\r\n", "abcdefghij" },
		{ "1 byte", { { "Content-Length", "1" } }, "x", "x" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		HttpResponse r = send(request("/digest", "POST", c.headers, 0, "B") + c.wire);
		ASSERT_EQ(200, r.status) << r.raw;
		Json::Value doc = parseJson(r.body);
		EXPECT_EQ(to_string(c.body.size()), doc["content_length"].asString()) << r.body;
		EXPECT_TRUE(doc["transfer_encoding"].isNull()) << r.body;
		EXPECT_EQ(sha256Hex(c.body), doc["sha256"].asString());
	}
}

TEST_F(RealAppTest, LargeBufferedBodyArrivesWholeAndNoProcessIsSpawnedBeforeItsLastByte) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	string body(20 * 1024 * 1024, '\0');
	for (size_t i = 0; i < body.size(); i++) {
		body[i] = (char) (i * 13 + i / 65536);
	}
	int fd = harness->connectUnix();
	ControllerTest::writeAll(fd, request("/digest", "POST",
		{ { "Content-Length", to_string(body.size()) } }, 0, "B")
		+ body.substr(0, body.size() - 1));
	usleep(300000);
	EXPECT_EQ(0u, pool->getGroupCount());
	// Held in a file without a name.
	EXPECT_EQ(1u, TestSupport::descriptorsInto(bufferDir->path()));
	EXPECT_EQ(0, TestSupport::countEntries(bufferDir->path().c_str()));
	ControllerTest::writeAll(fd, body.substr(body.size() - 1));
	HttpResponse r = ControllerTest::readResponse(fd);
	close(fd);
	ASSERT_EQ(200, r.status) << r.raw;
	Json::Value doc = parseJson(r.body);
	EXPECT_EQ(to_string(body.size()), doc["content_length"].asString());
	EXPECT_EQ(sha256Hex(body), doc["sha256"].asString());
	EXPECT_EQ(0u, TestSupport::descriptorsInto(bufferDir->path()));
	EXPECT_EQ(0, TestSupport::countEntries(bufferDir->path().c_str()));
}

TEST_F(RealAppTest, ACutUploadNeverReachesThePool) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	int fd = harness->connectTcp();
	ControllerTest::writeAll(fd, request("/digest", "POST", { { "Content-Length", "1000" } },
		0, "B") + "partial");
	usleep(100000);
	struct linger lin = { 1, 0 };
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
	close(fd);
	usleep(200000);
	EXPECT_EQ(0u, pool->getGroupCount());
	EXPECT_NE(string::npos, logSinceStart().find("error reading request body: Connection "
		"reset by peer (errno=104)"));
}

TEST_F(RealAppTest, OneInterimResponseWhenTheClientExpects100Continue) {
	SKIP_UNLESS_ROOT_WITH_TEST_USERS();
	startHarness();
	int fd = harness->connectUnix();
	ControllerTest::writeAll(fd, request("/digest", "POST",
		{ { "Expect", "100-continue" }, { "Content-Length", "4" } }, 0, "B"));
	string interim;
	char buf[4096];
	while (interim.find("\r\n\r\n") == string::npos) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			break;
		}
		interim.append(buf, n);
	}
	EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", interim);
	ControllerTest::writeAll(fd, "body");
	HttpResponse r = ControllerTest::readResponse(fd);
	close(fd);
	ASSERT_EQ(200, r.status) << r.raw;
	EXPECT_EQ(string::npos, r.raw.find("100 Continue")) << r.raw;
	EXPECT_EQ(sha256Hex("body"), parseJson(r.body)["sha256"].asString());
}
