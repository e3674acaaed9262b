// The turbocache through the harness: a scripted application's cacheable
// response is stored and a second identical request is answered from the
// cache, byte-exact, without reaching the application (its request
// counter); what must not be stored reaches the application every time.
//
// The cache is emptied every 2 seconds: a store and the hit that should
// follow may fall on both sides of a clear, so `untilHit` repeats the
// request (a clear can only come once in so short a time).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ctime>
#include <memory>
#include <string>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"
#include "ScriptedApp.h"

using namespace ControllerTest;
using namespace std;

namespace {

const string POWERED = "X-Powered-By: Halvern Corvane(R) 6.1.0\r\n";

using TestSupport::httpDate;

// A response the cache may keep for 60 seconds, with the given Date.
string
cacheable(const string &body, time_t date, const string &extraHeaders = "") {
	return "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nDate: " + httpDate(date)
		+ "\r\n" + extraHeaders + "Content-Length: " + to_string(body.size()) + "\r\n\r\n"
		+ body;
}

// Everything the peer sends within a short while.
string
readAvailable(int fd) {
	string result;
	char buf[65536];
	struct pollfd pfd = { fd, POLLIN, 0 };
	while (poll(&pfd, 1, 300) == 1) {
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		result.append(buf, n);
	}
	return result;
}

struct TurboCacheTest: public testing::Test {
	std::unique_ptr<LogFile> log { new LogFile("debug2") };
	std::unique_ptr<ScriptedApp> app { new ScriptedApp() };
	std::unique_ptr<ScriptedApp> otherApp;
	std::unique_ptr<ControllerHarness> harness;

	void start(const Json::Value &config = Json::Value(Json::objectValue)) {
		harness.reset(new ControllerHarness(config));
		harness->pool->appAddresses = { app->address() };
		if (otherApp != nullptr) {
			harness->pool->appAddresses.push_back(otherApp->address());
		}
		harness->start();
	}

	void TearDown() override {
		harness.reset();
		app.reset();
		otherApp.reset();
	}

	static string request(const string &path, const string &method = "GET",
		const HeaderList &extra = HeaderList(), const string &group = "turbo",
		const string &version = "1.1")
	{
		HeaderList headers = { { "Host", "example.com" } };
		headers.insert(headers.end(), extra.begin(), extra.end());
		string result = moduleRequest({ { "CORVANE_APP_GROUP_NAME", group },
			{ "CORVANE_APP_ROOT", "/srv/" + group }, { "CORVANE_APP_TYPE", "python" } },
			"secret", headers, method, path);
		if (version != "1.1") {
			result.replace(result.find(" HTTP/1.1\r\n"), 11, " HTTP/" + version + "\r\n");
		}
		return result;
	}

	Response send(const string &text) {
		int fd = harness->connectUnix();
		writeAll(fd, text);
		Response response = readResponse(fd);
		close(fd);
		return response;
	}

	// The raw bytes of the answer to `text`: a HEAD answer has no body
	// that readResponse could wait for.
	string sendRaw(const string &text) {
		int fd = harness->connectUnix();
		writeAll(fd, text);
		string raw = readAvailable(fd);
		close(fd);
		return raw;
	}

	string untilEof(const string &text) {
		int fd = harness->connectUnix();
		writeAll(fd, text);
		string all = readUntilEof(fd);
		close(fd);
		return all;
	}

	// Sends `text` until one answer came without the application seeing
	// the request; that answer's raw bytes ("" when none did).
	string untilHit(const string &text, bool raw = false) {
		for (int attempt = 0; attempt < 3; attempt++) {
			unsigned int before = app->requests();
			string answer = raw ? sendRaw(text) : send(text).raw;
			if (app->requests() == before) {
				return answer;
			}
		}
		return string();
	}

	string logText() {
		harness.reset();
		return log->read();
	}
};

} // namespace

TEST_F(TurboCacheTest, SecondIdenticalGetIsAnsweredFromTheCacheByteExact) {
	time_t date = time(NULL);
	app->script("/c", cacheable("hello", date, "X-App: 1\r\n"));
	start();
	Response first = send(request("/c"));
	ASSERT_EQ(200, first.status);
	EXPECT_EQ(1u, app->requests());

	// After the version, which is the current request's.
	const string storedHead = " 200 OK\r\nStatus: 200 OK\r\nCache-Control: max-age=60\r\n"
		"Date: " + httpDate(date) + "\r\nX-App: 1\r\n";
	struct Case {
		const char *name;
		string request;
		string version;
		// The Connection line of the reply ("" for none).
		string connection;
	} cases[] = {
		{ "HTTP/1.1 keep-alive", request("/c"), "HTTP/1.1", "" },
		{ "HTTP/1.1 close", request("/c", "GET", { { "Connection", "close" } }), "HTTP/1.1",
		  "Connection: close\r\n" },
		{ "HTTP/1.0 keep-alive", request("/c", "GET", { { "Connection", "keep-alive" } },
			"turbo", "1.0"), "HTTP/1.0", "Connection: keep-alive\r\n" },
		{ "HTTP/1.0 close", request("/c", "GET", HeaderList(), "turbo", "1.0"), "HTTP/1.0", "" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		string raw = untilHit(c.request);
		ASSERT_FALSE(raw.empty()) << "never answered from the cache";
		// Age is the whole seconds since Date; it may have ticked once.
		string age = raw.substr(c.version.size() + storedHead.size() + 24, 1);
		EXPECT_TRUE(age == "0" || age == "1" || age == "2") << raw;
		EXPECT_EQ(c.version + storedHead + "Content-Length: 5\r\nAge: " + age + "\r\n"
			+ POWERED + c.connection + "\r\nhello", raw);
	}
}

// A bodiless answer from the cache is framed as the fresh one was: a 204
// without any length (HTTP forbids one), a "Content-Length: 0" kept once.
TEST_F(TurboCacheTest, ABodilessAnswerFromTheCacheIsFramedLikeTheFreshOne) {
	time_t date = time(NULL);
	string cacheHeaders = "Cache-Control: max-age=60\r\nDate: " + httpDate(date) + "\r\n";
	struct Case {
		const char *name;
		string path;
		string appBytes;
		// Content-Length lines in both answers.
		unsigned int lengthLines;
	} cases[] = {
		{ "204 with a length", "/nc", "HTTP/1.1 204 No Content\r\n" + cacheHeaders
		  + "Content-Length: 20\r\n\r\n", 0 },
		{ "204 with a coding", "/nct", "HTTP/1.1 204 No Content\r\n" + cacheHeaders
		  + "Transfer-Encoding: chunked\r\n\r\n", 0 },
		{ "200 with length 0", "/empty", "HTTP/1.1 200 OK\r\n" + cacheHeaders
		  + "Content-Length: 0\r\n\r\n", 1 },
	};
	for (const Case &c: cases) {
		app->script(c.path, c.appBytes);
	}
	start();
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		string fresh = sendRaw(request(c.path));
		string cached = untilHit(request(c.path), true);
		ASSERT_FALSE(cached.empty()) << "never answered from the cache";
		for (const string &raw: { fresh, cached }) {
			size_t count = 0;
			for (size_t pos = raw.find("Content-Length"); pos != string::npos;
				pos = raw.find("Content-Length", pos + 1))
			{
				count++;
			}
			EXPECT_EQ(c.lengthLines, count) << raw;
			EXPECT_EQ(string::npos, raw.find("Transfer-Encoding")) << raw;
			EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << "a body came: " << raw;
		}
		EXPECT_NE(string::npos, cached.find("\r\nAge: ")) << cached;
	}
}

TEST_F(TurboCacheTest, HeadHitHasTheStoredHeadAndNoBody) {
	time_t date = time(NULL);
	app->script("/h", cacheable("hello", date));
	start();
	for (int attempt = 0; attempt < 3; attempt++) {
		send(request("/h"));
		unsigned int before = app->requests();
		string raw = sendRaw(request("/h", "HEAD"));
		if (app->requests() != before) {
			continue;
		}
		EXPECT_EQ(0u, raw.find("HTTP/1.1 200 OK\r\n")) << raw;
		EXPECT_NE(string::npos, raw.find("\r\nContent-Length: 5\r\nAge: ")) << raw;
		EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << "a body came: " << raw;
		return;
	}
	FAIL() << "HEAD never answered from the cache";
}

TEST_F(TurboCacheTest, AgeCountsFromTheResponseDate) {
	struct Case {
		const char *name;
		time_t offset;
		// Age is at least this (and at most one more second).
		int minAge;
	} cases[] = {
		{ "Date 3 s old", -3, 3 },
		{ "Date ahead", 30, 0 },
	};
	start();
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		string path = "/age" + to_string(c.offset);
		app->script(path, cacheable("x", time(NULL) + c.offset));
		send(request(path));
		string raw = untilHit(request(path));
		ASSERT_FALSE(raw.empty());
		Response r;
		r.head = raw.substr(0, raw.find("\r\n\r\n") + 2);
		int age = atoi(r.header("Age").c_str());
		EXPECT_GE(age, c.minAge) << raw;
		EXPECT_LE(age, c.minAge + 1) << raw;
	}
}

TEST_F(TurboCacheTest, ResponsesThatMustNotBeStoredReachTheAppEveryTime) {
	time_t date = time(NULL);
	string chunked = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nDate: " + httpDate(date)
		+ "\r\nTransfer-Encoding: chunked\r\n\r\n";
	for (int i = 0; i < 10; i++) {
		chunked += "fa0\r\n" + string(4000, 'c') + "\r\n";
	}
	chunked += "0\r\n\r\n";
	struct Case {
		const char *name;
		string path;
		string appBytes;
	} cases[] = {
		{ "Content-Length 32769", "/big", cacheable(string(32769, 'b'), date) },
		{ "40000-byte chunked body", "/chunked", chunked },
		{ "head over 4096 bytes", "/bighead",
		  cacheable("x", date, "X-Pad: " + string(4100, 'p') + "\r\n") },
		{ "Set-Cookie", "/cookie", cacheable("private", date, "Set-Cookie: s=visitor1\r\n") },
		{ "no freshness", "/plain",
		  "HTTP/1.1 200 OK\r\nDate: " + httpDate(date) + "\r\nContent-Length: 1\r\n\r\nx" },
	};
	for (const Case &c: cases) {
		app->script(c.path, c.appBytes);
	}
	start();
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		unsigned int before = app->requests();
		// Read to the end, so that every body is relayed completely.
		string text = request(c.path, "GET", { { "Connection", "close" } });
		string first = untilEof(text);
		string second = untilEof(text);
		EXPECT_EQ(0u, second.find("HTTP/1.1 200 OK\r\n")) << second.substr(0, 200);
		EXPECT_EQ(first.size(), second.size());
		EXPECT_EQ(before + 2, app->requests());
	}
	// The cookie of one visitor reached the other from the application,
	// never from the cache.
	EXPECT_EQ(string::npos, logText().find("Storing app response in turbocache"));
}

TEST_F(TurboCacheTest, TwoGroupsOnOneHostAndPathStayApart) {
	time_t date = time(NULL);
	otherApp.reset(new ScriptedApp());
	app->script("/same", cacheable("from A", date));
	otherApp->script("/same", cacheable("from B", date));
	start();
	// Checkout 1 goes to app A, every later one to app B.
	EXPECT_EQ("from A", send(request("/same", "GET", HeaderList(), "groupA")).body);
	EXPECT_EQ("from B", send(request("/same", "GET", HeaderList(), "groupB")).body);
	for (int i = 0; i < 3; i++) {
		// A clear in between sends group A to app B: then app B counts it.
		unsigned int before = otherApp->requests();
		string a = send(request("/same", "GET", HeaderList(), "groupA")).body;
		EXPECT_TRUE(a == "from A" || otherApp->requests() == before + 1) << a;
		EXPECT_EQ("from B", send(request("/same", "GET", HeaderList(), "groupB")).body);
	}
	EXPECT_EQ(1u, app->requests());
	EXPECT_NE(string::npos, logText().find("Turbocaching: cache hit"));
}

TEST_F(TurboCacheTest, PostInvalidatesItsLocation) {
	time_t date = time(NULL);
	app->script("/x", cacheable("old", date));
	app->script("/form", "HTTP/1.1 303 See Other\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n");
	start();
	send(request("/x"));
	ASSERT_FALSE(untilHit(request("/x")).empty());
	send(request("/form", "POST"));
	unsigned int before = app->requests();
	send(request("/x"));
	EXPECT_EQ(before + 1, app->requests());
}

TEST_F(TurboCacheTest, ConfiguredOffNoKeyIsEverComputed) {
	app->script("/c", cacheable("hello", time(NULL)));
	Json::Value config;
	config["controller"]["turbocaching"] = false;
	start(config);
	send(request("/c"));
	send(request("/c"));
	EXPECT_EQ(2u, app->requests());
	string text = logText();
	EXPECT_EQ(string::npos, text.find("Turbocaching:")) << text;
	EXPECT_EQ(string::npos, text.find("Turbocache")) << text;
}
