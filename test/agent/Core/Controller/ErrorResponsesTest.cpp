// Benchmark responses, secure-header passwords, checkout errors and their
// pages, and checkout answers arriving on other threads, through the
// harness.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <Exceptions.h>
#include <TestSupport.h>
#include "Core/Controller/ControllerTexts.h"
#include "Core/SpawningKit/ErrorRenderer.h"
#include "../SpawningKit/ErrorPages/ErrorPageFixture.h"
#include "ControllerHarness.h"
#include "ErrorPageChecks.h"
#include "ControllerTestSupport.h"

using namespace ControllerTest;
using namespace std;
using TestSupport::openDescriptorCount;

namespace {

// The response without its Date line, which changes every second.
string
withoutDate(const string &raw) {
	// The match starts at the line break before "Date: ", and searching from pos + 2 skips that
	// break to find the one ending the line. The second break is kept, so "A\r\nDate: x\r\nB"
	// gives "A\r\nB" (pos 1, end 10).
	size_t pos = raw.find("\r\nDate: ");
	if (pos == string::npos) {
		return raw;
	}
	size_t end = raw.find("\r\n", pos + 2);
	return raw.substr(0, pos) + raw.substr(end);
}

// The log is declared before the harness and so outlives it: members are destroyed in reverse
// order. Tests stop the harness before their last look at the log.
struct ErrorResponsesTest: public testing::Test {
	std::unique_ptr<LogFile> log { new LogFile("warn") };
	std::unique_ptr<ControllerHarness> harness;

	void start(const Json::Value &config = Json::Value(Json::objectValue)) {
		// The new harness is constructed before reset() destroys the old one. A test that starts
		// more than once therefore calls harness.reset() first, so that two harnesses do not exist
		// together.
		harness.reset(new ControllerHarness(config));
		harness->start();
	}

	void TearDown() override {
		harness.reset();
	}

	// Opens a connection of its own for the request and closes it after one response, so nothing
	// carries over between calls. Tests about a kept connection use the descriptor directly.
	Response send(const string &request, bool tcp = false) {
		int fd = tcp ? harness->connectTcp() : harness->connectUnix();
		writeAll(fd, request);
		Response response = readResponse(fd);
		close(fd);
		return response;
	}

	// Secure headers that name an application; `extra` is appended after the three fixed ones.
	// Cases that need separate pool options pass their own group name.
	static HeaderList app(HeaderList extra = HeaderList(), const string &group = "errors") {
		HeaderList headers = { { "CORVANE_APP_GROUP_NAME", group },
			{ "CORVANE_APP_ROOT", "/srv/errors" }, { "CORVANE_APP_TYPE", "python" } };
		headers.insert(headers.end(), extra.begin(), extra.end());
		return headers;
	}

	static Json::Value controllerConfig(const char *key, const char *value) {
		Json::Value config;
		config["controller"][key] = value;
		return config;
	}
};

// Each mode gets two requests on one connection, so a mode that answers after the checkout records
// two checkouts and the earlier modes record none.
TEST_F(ErrorResponsesTest, BenchmarkModes) {
	struct Case {
		const char *mode;
		unsigned int checkouts;
	} cases[] = {
		{ "after_accept", 0 },
		{ "before_checkout", 0 },
		{ "after_checkout", 2 },
	};
	for (const Case &c: cases) {
		start(controllerConfig("benchmark_mode", c.mode));
		int fd = harness->connectTcp();
		writeAll(fd, moduleRequest(app(), "secret", { { "Host", "a" } }));
		Response first = readResponse(fd);
		// The raw bytes are compared, so a header added to the benchmark answer, such as a date,
		// would fail here. The length check also pins the constant itself.
		EXPECT_EQ(string(Core::BENCHMARK_RESPONSE_KEEP_ALIVE), first.raw) << c.mode;
		EXPECT_EQ(144u, first.raw.size()) << c.mode;
		// The next request on the connection is read.
		writeAll(fd, moduleRequest(app(), "secret", { { "Connection", "close" } }));
		// Reading until end of file checks both the text and that the controller really closes the
		// connection after "Connection: close".
		EXPECT_EQ(string(Core::BENCHMARK_RESPONSE_CLOSE), readUntilEof(fd)) << c.mode;
		close(fd);
		EXPECT_EQ(c.checkouts, harness->recordedOptions().size()) << c.mode;
		harness.reset();
	}
}

TEST_F(ErrorResponsesTest, SecureHeaderPasswords) {
	start();
	EXPECT_EQ(400, send(moduleRequest(app(), "wrong")).status);
	EXPECT_EQ(400, send(moduleRequest(app(), "")).status);
	// With the right password the request gets past the header check to a session, whose silence
	// gives 502 rather than 400.
	EXPECT_EQ(502, send(moduleRequest(app(), "secret")).status);
	harness.reset();

	// A single-application core without a password honours no secure
	// header at all.
	TestSupport::TempDir root;
	Json::Value config;
	config["secure_mode_password"] = "";
	config["controller"]["multi_app"] = false;
	config["single_app"]["app_root"] = root.path();
	config["single_app"]["app_start_command"] = "/bin/true";
	start(config);
	EXPECT_EQ(400, send(moduleRequest(app(), "")).status);
	EXPECT_EQ(400, send(moduleRequest(app(), "anything")).status);
	Response plain = send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(502, plain.status);
	// One recorded checkout for three requests: the two with secure headers were refused before
	// they reached the pool.
	ASSERT_EQ(1u, harness->recordedOptions().size());
	EXPECT_EQ(root.path(), harness->recordedOptions()[0].appRoot);
	harness.reset();

	// Multiple applications without a password: the controllers refuse to
	// start.
	Json::Value multi;
	multi["secure_mode_password"] = "";
	// Built here instead of through start(), so that the expected exception can come from the
	// harness's start and not from its constructor.
	harness.reset(new ControllerHarness(multi));
	EXPECT_THROW(harness->start(), RuntimeException);
}

TEST_F(ErrorResponsesTest, QueueFullPages) {
	vector<QueueFullCase> cases = queueFullCases();
	// A status header of 0 is not used as a status; the answer must be a 503 HTML page.
	cases.push_back({ "status 0", { { "CORVANE_REQUEST_QUEUE_OVERFLOW_STATUS_CODE", "0" } },
		{ }, 503, "text/html; charset=UTF-8" });
	start();
	harness->pool->answer = TestPool::QUEUE_FULL;
	for (const QueueFullCase &c: cases) {
		Response r = send(moduleRequest(app(c.secure), "secret", c.headers));
		expectQueueFullAnswer(r, c);
		EXPECT_NE(string::npos, r.head.find("\r\ncache-control: ")) << c.name;
	}
	harness.reset();
	// The case added above is answered with 503, so the 429 line has to come from one of the
	// shared cases.
	EXPECT_NE(string::npos, log->read().find("Returning HTTP 429 due to: "));
}

TEST_F(ErrorResponsesTest, OtherCheckoutErrorPages) {
	// The secure header wins over the configured default, in both directions, and "no" counts as
	// false. With "auto" the application's environment decides. A status header of 418 is used,
	// while 0, 99 and 1000 fall back to 500.
	struct Case {
		const char *name;
		const char *configured;
		HeaderList secure;
		bool friendly;
		int status;
	} cases[] = {
		{ "auto in development", "auto", { { "CORVANE_APP_ENV", "development" } }, true, 500 },
		{ "auto in production", "auto", { }, false, 500 },
		{ "configured true", "true", { }, true, 500 },
		{ "configured false", "false", { }, false, 500 },
		{ "header true", "false", { { "CORVANE_FRIENDLY_ERROR_PAGES", "true" } }, true, 500 },
		{ "header false", "true", { { "CORVANE_FRIENDLY_ERROR_PAGES", "false" } }, false, 500 },
		{ "header no", "true", { { "CORVANE_FRIENDLY_ERROR_PAGES", "no" } }, false, 500 },
		{ "status header", "false", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "418" } },
		  false, 418 },
		{ "status 0", "false", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "0" } }, false, 500 },
		{ "status 99", "false", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "99" } }, false, 500 },
		{ "status 1000", "false", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "1000" } },
		  false, 500 },
	};
	for (const Case &c: cases) {
		// The default for friendly pages is part of the configuration given to the constructor, so
		// each case needs a new harness.
		start(controllerConfig("default_friendly_error_pages", c.configured));
		harness->pool->answer = TestPool::OTHER_ERROR;
		// Markup in the message shows where escaping happens: the friendly page must carry it
		// escaped, while the log line checked at the end has it as it is.
		harness->pool->errorMessage = "<b>broken</b> & gone";
		Response r = send(moduleRequest(app(c.secure)));
		EXPECT_EQ(c.status, r.status) << c.name;
		if (c.friendly) {
			// Comparing the position with 0 requires the page to begin with this text, not just to
			// contain it.
			EXPECT_EQ(0u, r.body.find(friendlyCheckoutErrorPageStart(
				"&lt;b&gt;broken&lt;/b&gt; &amp; gone"))) << c.name << r.body;
			EXPECT_EQ(string::npos, r.body.find("<b>broken")) << c.name;
		} else {
			EXPECT_EQ(Core::APP_NOT_STARTED_PAGE, r.body) << c.name;
		}
		harness.reset();
	}
	EXPECT_NE(string::npos, log->read().find("Cannot checkout session due to RuntimeException: "
		"<b>broken</b> & gone"));
}

TEST_F(ErrorResponsesTest, SpawnErrorPages) {
	TestSupport::TempDir pages;
	string good = pages.file("good.html");
	TestSupport::writeFile(good, "<p>custom</p>");
	// chmod sets the exact mode, whatever the umask was when the file was written. This page must
	// be accepted, so that the refusals below can be put down to the one property each file
	// differs in.
	chmod(good.c_str(), 0644);
	string secret = pages.file("secret.html");
	TestSupport::writeFile(secret, "root only");
	// The test's own user could open this file, but a page that others may not read must still be
	// refused.
	chmod(secret.c_str(), 0600);
	string link = pages.file("link.html");
	// The target is the acceptable page, so being a symbolic link is the one reason for a refusal.
	ASSERT_EQ(0, symlink(good.c_str(), link.c_str()));
	string fifo = pages.file("fifo.html");
	// A plain blocking open of a FIFO for reading waits for a writer, and there is none here. A
	// renderer that opened it that way would hang the request.
	ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
	string big = pages.file("big.html");
	// 1024 * 1024 + 1 is 1048577 bytes, one more than the limit of 1 MiB.
	TestSupport::writeFile(big, string(1024 * 1024 + 1, 'x'));
	chmod(big.c_str(), 0644);

	// The body each case must get: the renderer's page without details, the page with them, the
	// content of good.html, or the bare fallback used when a custom page is refused.
	enum Page { SHORT, DETAILED, CUSTOM, PLAIN };
	struct Case {
		const char *name;
		HeaderList secure;
		Page page;
		int status;
	} cases[] = {
		{ "production", { }, SHORT, 500 },
		{ "status header", { { "CORVANE_SPAWN_EXCEPTION_STATUS_CODE", "503" } }, SHORT, 503 },
		{ "development", { { "CORVANE_APP_ENV", "development" } }, DETAILED, 500 },
		{ "friendly header", { { "CORVANE_FRIENDLY_ERROR_PAGES", "true" } }, DETAILED, 500 },
		{ "custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", good } }, CUSTOM, 500 },
		{ "missing custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", pages.file("none") } },
		  PLAIN, 500 },
		{ "symlinked custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", link } }, PLAIN, 500 },
		{ "FIFO custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", fifo } }, PLAIN, 500 },
		{ "0600 custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", secret } }, PLAIN, 500 },
		{ "relative custom page", { { "CORVANE_CUSTOM_ERROR_PAGE", "good.html" } }, PLAIN, 500 },
		{ "custom page over 1 MiB", { { "CORVANE_CUSTOM_ERROR_PAGE", big } }, PLAIN, 500 },
	};
	start();
	harness->pool->answer = TestPool::SPAWN_ERROR;
	// The expected short page comes from the real renderer with the pool's own context, so the
	// comparison follows changes to the template.
	SpawningKit::ErrorRenderer renderer(*harness->pool->getSpawningKitContext());
	string shortPage = renderer.renderWithoutDetails(TestSupport::makeSpawnError());
	unsigned int plainPages = 0;
	for (const Case &c: cases) {
		// A group of its own: the environment is fixed per group.
		Response r = send(moduleRequest(app(c.secure, c.name)));
		EXPECT_EQ(c.status, r.status) << c.name;
		EXPECT_EQ("no-cache, no-store, must-revalidate", r.header("cache-control")) << c.name;
		switch (c.page) {
		case SHORT:
			EXPECT_EQ(shortPage, r.body) << c.name;
			break;
		case DETAILED:
			EXPECT_NE(shortPage, r.body) << c.name;
			EXPECT_NE(string::npos, r.body.find("The application could not load its Gemfile"))
				<< c.name;
			// The detailed page describes the failure but must not show the secret value planted
			// in the test error.
			EXPECT_EQ(string::npos, r.body.find(TestSupport::SECRET_VALUE)) << c.name;
			break;
		case CUSTOM:
			EXPECT_EQ("<p>custom</p>", r.body) << c.name;
			break;
		case PLAIN:
			EXPECT_EQ("<h2>Internal server error</h2>", r.body) << c.name;
			// Counted here so that the log can be checked against it; the table has six such
			// cases.
			plainPages++;
			break;
		}
	}
	harness.reset();
	string logText = log->read();
	EXPECT_NE(string::npos, logText.find("Cannot checkout session because a spawning error "
		"occurred. The identifier of the error is err-1234. Please see earlier logs for "
		"details about the error."));
	unsigned int renderFailures = 0;
	// pos++ moves past the start of the match just found; without it find() would return the same
	// position forever.
	for (size_t pos = 0; (pos = logText.find("Cannot render an error page: ", pos))
		!= string::npos; pos++)
	{
		renderFailures++;
	}
	// One log line for each refused custom page, no more and no fewer: a page that rendered must
	// not log a failure.
	EXPECT_EQ(plainPages, renderFailures);
}

// The test pool's application end sends nothing: the relay answers with
// the incomplete-response gateway error.
TEST_F(ErrorResponsesTest, GatewayErrorBodies) {
	start();
	Response html = send(moduleRequest(app()));
	EXPECT_EQ(502, html.status);
	EXPECT_EQ("<h1>Incomplete response received from application</h1>", html.body);
	// The JSON body depends on the request's Content-Type being exactly "application/json". With a
	// charset parameter, as in the last request, the HTML body is sent.
	Response json = send(moduleRequest(app(), "secret",
		{ { "Content-Type", "application/json" } }));
	EXPECT_EQ("{\"status\":\"error\", \"message\": \"Incomplete response received from application\"}", json.body);
	EXPECT_EQ("application/json", json.header("content-type"));
	Response charset = send(moduleRequest(app(), "secret",
		{ { "Content-Type", "application/json; charset=utf-8" } }));
	EXPECT_EQ("<h1>Incomplete response received from application</h1>", charset.body);
}

// Inline answers and answers from the pool's threads give the same bytes,
// on every controller thread.
TEST_F(ErrorResponsesTest, AnswersFromOtherThreadsGiveTheSameBytes) {
	Json::Value config;
	config["threads"] = 2;
	for (TestPool::Answer answer: { TestPool::SESSION, TestPool::QUEUE_FULL,
		TestPool::OTHER_ERROR })
	{
		// A new harness for each kind of answer, which also begins with inline answers again after
		// fromThread was switched on.
		start(config);
		harness->pool->answer = answer;
		vector<string> inlineAnswers, threadAnswers;
		for (int i = 0; i < 4; i++) {
			// i % 2 alternates the transport: requests 0 and 2 use the Unix socket, 1 and 3 use
			// TCP.
			inlineAnswers.push_back(withoutDate(send(moduleRequest(app()), i % 2).raw));
		}
		harness->pool->fromThread = true;
		for (int i = 0; i < 4; i++) {
			threadAnswers.push_back(withoutDate(send(moduleRequest(app()), i % 2).raw));
		}
		for (int i = 0; i < 4; i++) {
			// Without this check, two empty answers would count as equal and the test would pass
			// on nothing.
			EXPECT_NE("", inlineAnswers[i]);
			// Everything is compared with the first inline answer, which came over the Unix
			// socket, so this also checks that TCP gives the same bytes.
			EXPECT_EQ(inlineAnswers[0], inlineAnswers[i]) << answer;
			EXPECT_EQ(inlineAnswers[0], threadAnswers[i]) << answer;
		}
		harness.reset();
	}
}

TEST_F(ErrorResponsesTest, ClientGoneWhileQueuedGetsNothingAndReleasesItsSession) {
	// Destroys the old log before the next one is constructed; a single reset(new ...) would do it
	// the other way round. The level is "info" instead of the fixture's "warn".
	log.reset();
	log.reset(new LogFile("info"));
	// Process-wide set-up happens with the first harness.
	start();
	harness.reset();
	// Counted after one full start and stop, so descriptors that the process-wide set-up keeps
	// open are not mistaken for a leak.
	unsigned int fdsBefore = openDescriptorCount();
	start();
	harness->pool->answer = TestPool::HOLD;
	// Over TCP, where a reset is a reset.
	int fd = harness->connectTcp();
	writeAll(fd, moduleRequest(app()));
	// Waits about a second at least, in steps of 1 ms, for the checkout to reach the pool. Closing
	// earlier would test a client that left before it was queued.
	for (int i = 0; i < 1000 && harness->pool->heldCount() == 0; i++) {
		usleep(1000);
	}
	ASSERT_EQ(1u, harness->pool->heldCount());
	// Gone with a reset, as a client that gave up.
	struct linger lingering = { 1, 0 };
	// Lingering switched on with a time of 0 makes close() send a reset instead of an orderly end
	// of stream.
	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof(lingering));
	close(fd);
	for (int i = 0; i < 1000; i++) {
		unsigned int active = 1;
		// The count is read on the controller's own loop. The pool must answer after the client is
		// gone, otherwise the session would go to a live client.
		harness->onLoop(0, [&]() { active = harness->controller(0).activeClientCount; });
		if (active == 0) {
			break;
		}
		usleep(1000);
	}
	// The counter is shared by all test sessions, so the test looks at its change. It is read
	// before answerHeld(), since the session may be destroyed at once on another thread.
	int destroyedBefore = TestSession::destroyed.load();
	harness->pool->answerHeld();
	for (int i = 0; i < 1000 && TestSession::destroyed.load() == destroyedBefore; i++) {
		usleep(1000);
	}
	EXPECT_EQ(destroyedBefore + 1, TestSession::destroyed.load());
	harness.reset();
	// Nothing left open once the harness has stopped.
	EXPECT_EQ(fdsBefore, openDescriptorCount());
	string logText = log->read();
	EXPECT_EQ(string::npos, logText.find("Cannot forward the request"));
	EXPECT_NE(string::npos, logText.find("client socket read error while waiting for a session"));
}

} // namespace
