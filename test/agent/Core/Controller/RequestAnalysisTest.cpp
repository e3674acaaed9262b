// Request analysis through the harness: requests as the web-server module
// sends them, and the pool options the controllers ask the pool for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>
#include <TestSupport.h>
#include "ControllerHarness.h"
#include "ControllerTestSupport.h"

using namespace ControllerTest;
using namespace std;
using ApplicationPool2::Options;

namespace {

// Tests prepare their files, call start(), send requests on one new connection each and then
// usually compare the options the harness recorded, which are in sending order. The log is
// installed before any harness exists, at "warn" unless a test replaces it.
struct RequestAnalysisTest: public testing::Test {
	std::unique_ptr<LogFile> log { new LogFile("warn") };
	std::unique_ptr<ControllerHarness> harness;
	TestSupport::TempDir apps;

	void start(const Json::Value &config = Json::Value(Json::objectValue)) {
		harness.reset(new ControllerHarness(config));
		harness->start();
	}

	void TearDown() override {
		// apps is declared after harness and would be destroyed first, so the controllers are
		// stopped here, while the directories they were given still exist.
		harness.reset();
	}

	// Sends one request on a new connection and reads the answer.
	Response send(const string &request) {
		int fd = harness->connectUnix();
		writeAll(fd, request);
		Response response = readResponse(fd);
		close(fd);
		return response;
	}

	string stopAndReadLog() {
		// The harness goes first, so that nothing more is written once the log is read. A test
		// that wants to send again afterwards must call start() again.
		harness.reset();
		return log->read();
	}

	// Naming the type spares detection, so the root under /srv need not exist. The extra headers
	// are appended, not merged: a name given here and in extra is sent twice.
	HeaderList app(const string &group, HeaderList extra = HeaderList()) {
		HeaderList headers = { { "CORVANE_APP_GROUP_NAME", group },
			{ "CORVANE_APP_ROOT", "/srv/" + group }, { "CORVANE_APP_TYPE", "python" } };
		headers.insert(headers.end(), extra.begin(), extra.end());
		return headers;
	}
};

// One request sets many headers at once, and each is checked in the options of the single checkout
// it causes. The values are chosen for their parsing: negative numbers, a number with trailing
// text, a capitalised "False" and an empty value.
TEST_F(RequestAnalysisTest, SecureHeadersBecomePoolOptions) {
	start();
	Response r = send(moduleRequest(app("a", {
		{ "CORVANE_APP_ENV", "staging" }, { "CORVANE_RUBY", "/opt/ruby" },
		{ "CORVANE_PYTHON", "/usr/bin/python3" }, { "CORVANE_USER", "cvn_test_a" },
		{ "CORVANE_MIN_PROCESSES", "3" }, { "CORVANE_START_TIMEOUT", "90" },
		{ "CORVANE_MAX_PRELOADER_IDLE_TIME", "-1" },
		{ "CORVANE_FORCE_MAX_CONCURRENT_REQUESTS_PER_PROCESS", "-5" },
		{ "CORVANE_LOAD_SHELL_ENVVARS", "False" }, { "CORVANE_PRELOAD_BUNDLER", "true" },
		{ "CORVANE_MAX_REQUEST_QUEUE_SIZE", "7x" }, { "CORVANE_LVE_MIN_UID", "" },
		{ "CORVANE_ENV_VARS", "QUJD" }, { "CORVANE_MAX_REQUESTS", "12" } })));
	// The pool's session is not forwarded yet: 502.
	EXPECT_EQ(502, r.status);
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(1u, options.size());
	const Options &o = options[0];
	EXPECT_EQ("/srv/a", o.appRoot);
	EXPECT_EQ("a", o.appGroupName);
	EXPECT_EQ("python", o.appType);
	EXPECT_EQ("staging", o.environment);
	EXPECT_EQ("/opt/ruby", o.ruby);
	EXPECT_EQ("/usr/bin/python3", o.python);
	// No header was sent for this one, nor for defaultUser below, so both show the configured
	// defaults.
	EXPECT_EQ("node", o.nodejs);
	EXPECT_EQ("cvn_test_a", o.user);
	EXPECT_EQ("root", o.defaultUser);
	EXPECT_EQ(3u, o.minProcesses);
	// The header is in seconds and the option in milliseconds: 90 becomes 90000.
	EXPECT_EQ(90000u, o.startTimeout);
	EXPECT_EQ(-1, o.maxPreloaderIdleTime);
	EXPECT_EQ(-5, o.forceMaxConcurrentRequestsPerProcess);
	EXPECT_FALSE(o.loadShellEnvvars);
	EXPECT_TRUE(o.preloadBundler);
	// Parsing stops at the first character that is no digit, so "7x" counts as 7 and is not
	// rejected.
	EXPECT_EQ(7u, o.maxRequestQueueSize);
	// The variables stay encoded in the options, exactly as the header carried them.
	EXPECT_EQ("QUJD", o.environmentVariables);
	EXPECT_EQ(12u, o.maxRequests);
	EXPECT_EQ("standalone", o.integrationMode);
	EXPECT_EQ("SameSite=Lax; Secure;", o.stickySessionsCookieAttributes);
	EXPECT_NE(0u, o.currentTime);
	EXPECT_EQ(0u, o.stickySessionId);
}

// The first request of a group fixes most of its options; a later one takes over only some
// headers. Here the second request changes four: the ruby stays "ruby1", while the environment
// variables, the request maximum and the base URI follow the new request. Tests of options that
// are kept per group must therefore use a new group name for each case.
TEST_F(RequestAnalysisTest, CachedGroupsReReadOnlyThePerRequestHeaders) {
	start();
	send(moduleRequest(app("g", { { "CORVANE_RUBY", "ruby1" },
		{ "CORVANE_ENV_VARS", "AAAA" }, { "CORVANE_MAX_REQUESTS", "1" } })));
	send(moduleRequest(app("g", { { "CORVANE_RUBY", "ruby2" },
		{ "CORVANE_ENV_VARS", "BBBB" }, { "CORVANE_MAX_REQUESTS", "2" },
		{ "SCRIPT_NAME", "/sub" } })));
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(2u, options.size());
	EXPECT_EQ("ruby1", options[1].ruby);
	EXPECT_EQ("BBBB", options[1].environmentVariables);
	EXPECT_EQ(2u, options[1].maxRequests);
	EXPECT_EQ("/sub", options[1].baseURI);
	EXPECT_EQ("/", options[0].baseURI);
}

// The limit comes from the conversion to milliseconds in 32 bits: 4294967 seconds give 4294967000,
// which is still below 4294967295, while 4294968 seconds would give 4294968000. Zero and negative
// values are refused as well.
TEST_F(RequestAnalysisTest, OutOfRangeNumbersKeepTheirDefaults) {
	struct Case {
		const char *name;
		const char *startTimeout;
		// Zero marks a case in which the default of Options must remain.
		unsigned int expected;
	} cases[] = {
		{ "zero", "0", 0 },
		{ "negative", "-3", 0 },
		{ "beyond 32 bits of milliseconds", "4294968", 0 },
		{ "largest", "4294967", 4294967000u },
		{ "one", "1", 1000 },
	};
	start();
	for (const Case &c: cases) {
		// Each case has a group of its own, else the options kept from the first case would answer
		// for all of them.
		send(moduleRequest(app(string("t-") + c.name,
			{ { "CORVANE_START_TIMEOUT", c.startTimeout } })));
	}
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(5u, options.size());
	for (unsigned int i = 0; i < 5; i++) {
		unsigned int expected = cases[i].expected != 0 ? cases[i].expected
			: Options().startTimeout;
		EXPECT_EQ(expected, options[i].startTimeout) << cases[i].name;
	}
}

// All four cases share one group, so this also shows that the timeout is read anew for each
// request: the 5 of the second case does not carry over to the third, which gets 30 again.
TEST_F(RequestAnalysisTest, ConnectTimeouts) {
	struct Case {
		const char *name;
		HeaderList secure;
		unsigned int expected;
	} cases[] = {
		{ "default", { }, 30 },
		{ "header", { { "CORVANE_APP_CONNECT_TIMEOUT", "5" } }, 5 },
		{ "zero keeps the default", { { "CORVANE_APP_CONNECT_TIMEOUT", "0" } }, 30 },
		{ "not a number", { { "CORVANE_APP_CONNECT_TIMEOUT", "soon" } }, 30 },
	};
	start();
	for (const Case &c: cases) {
		send(moduleRequest(app("connect", c.secure)));
	}
	vector<unsigned int> timeouts = harness->recordedConnectTimeouts();
	ASSERT_EQ(4u, timeouts.size());
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_EQ(cases[i].expected, timeouts[i]) << cases[i].name;
	}
}

// The cookie is searched only while sticky sessions are on, and 0 means that no session was asked
// for. In "a=1; _corvane_route=42 ;b" the blanks around name and value are dropped, giving 42, and
// the last part, which has no "=", does no harm.
TEST_F(RequestAnalysisTest, StickySessionCookies) {
	struct Case {
		const char *name;
		HeaderList secure;
		const char *cookie;
		unsigned int expected;
	} cases[] = {
		{ "route among other cookies", { { "CORVANE_STICKY_SESSIONS", "true" } },
		  "a=1; _corvane_route=42 ;b", 42 },
		{ "spaces around name and value", { { "CORVANE_STICKY_SESSIONS", "t" } },
		  "  _corvane_route  =  9 ", 9 },
		{ "first match wins", { { "CORVANE_STICKY_SESSIONS", "t" } },
		  "_corvane_route=5;_corvane_route=6", 5 },
		{ "no such cookie", { { "CORVANE_STICKY_SESSIONS", "t" } }, "a=1; b=2", 0 },
		{ "sticky sessions off", { { "CORVANE_STICKY_SESSIONS", "false" } },
		  "_corvane_route=42", 0 },
		{ "own cookie name", { { "CORVANE_STICKY_SESSIONS", "t" },
		  { "CORVANE_STICKY_SESSIONS_COOKIE_NAME", "r" } }, "_corvane_route=1; r=3", 3 },
	};
	start();
	for (const Case &c: cases) {
		// The cookie goes into the third argument, the ordinary client headers, while the switch
		// and the cookie name are secure headers. The group is shared, so these too must be read
		// for each request.
		send(moduleRequest(app("sticky", c.secure), "secret", { { "Cookie", c.cookie } }));
	}
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(6u, options.size());
	for (unsigned int i = 0; i < 6; i++) {
		EXPECT_EQ(cases[i].expected, options[i].stickySessionId) << cases[i].name;
	}
}

// Without a script name the application root is the parent of the document root as written. With
// one, the link is read first and the parent of its target is taken: links/site plus
// "../../real/public" gives "links/site/../../real", with the dots left in. An explicit
// application root overrides both.
TEST_F(RequestAnalysisTest, AppRootsFromDocumentRootsAndSymlinks) {
	string real = apps.file("real");
	mkdir(real.c_str(), 0755);
	mkdir(apps.file("links").c_str(), 0755);
	mkdir(apps.file("links/site").c_str(), 0755);
	// real/public itself is never created, so the expected roots can come only from the text of
	// the link, not from a full path resolution.
	ASSERT_EQ(0, symlink("../../real/public", apps.file("links/site/public").c_str()));
	// "!~CORVANE_APP_TYPE" spares detection.
	struct Case {
		const char *name;
		HeaderList secure;
		string appRoot;
		string baseURI;
	} cases[] = {
		{ "document root without script name",
		  { { "DOCUMENT_ROOT", apps.file("links/site/public") } },
		  apps.file("links/site"), "/" },
		{ "relative symlink with script name",
		  { { "DOCUMENT_ROOT", apps.file("links/site/public") }, { "SCRIPT_NAME", "/app" } },
		  apps.file("links/site") + "/../../real", "/app" },
		{ "app root wins", { { "CORVANE_APP_ROOT", "/x" },
		  { "DOCUMENT_ROOT", apps.file("links/site/public") }, { "SCRIPT_NAME", "/s" } },
		  "/x", "/s" },
	};
	start();
	int n = 0;
	for (const Case &c: cases) {
		// A new group name for each case keeps the root of an earlier case from being reused.
		HeaderList secure = { { "CORVANE_APP_GROUP_NAME", "root-" + to_string(n++) },
			{ "CORVANE_APP_TYPE", "python" } };
		secure.insert(secure.end(), c.secure.begin(), c.secure.end());
		send(moduleRequest(secure));
	}
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(3u, options.size());
	for (unsigned int i = 0; i < 3; i++) {
		EXPECT_EQ(cases[i].appRoot, options[i].appRoot) << cases[i].name;
		EXPECT_EQ(cases[i].baseURI, options[i].baseURI) << cases[i].name;
	}
}

// Three ways to find out how an application starts: a recognised startup file gives a type, a
// start command in the local configuration leaves the type empty, and a start command header does
// the same. In the last case the root "/nowhere" does not exist, and the request still reaches the
// pool.
TEST_F(RequestAnalysisTest, TypeDetectionAndStartCommands) {
	string wsgi = apps.file("wsgi");
	mkdir(wsgi.c_str(), 0755);
	// An empty file is enough, since its name alone identifies the application.
	TestSupport::writeFile(wsgi + "/corvane_wsgi.py", "");
	string own = apps.file("own");
	mkdir(own.c_str(), 0755);
	TestSupport::writeFile(own + "/Corvanefile.json", "{\"app_start_command\": \"./run\"}");
	start();
	send(moduleRequest({ { "CORVANE_APP_GROUP_NAME", "w" }, { "CORVANE_APP_ROOT", wsgi } }));
	send(moduleRequest({ { "CORVANE_APP_GROUP_NAME", "o" }, { "CORVANE_APP_ROOT", own } }));
	send(moduleRequest({ { "CORVANE_APP_GROUP_NAME", "c" }, { "CORVANE_APP_ROOT", "/nowhere" },
		{ "CORVANE_APP_START_COMMAND", "/bin/app --port" } }));
	vector<Options> options = harness->recordedOptions();
	ASSERT_EQ(3u, options.size());
	EXPECT_EQ("python", options[0].appType);
	EXPECT_EQ("", options[1].appType);
	EXPECT_EQ("./run", options[1].appStartCommand);
	EXPECT_EQ("", options[2].appType);
	EXPECT_EQ("/bin/app --port", options[2].appStartCommand);
}

// An exception inside analysis (here: an unreadable app-local
// configuration during type detection) ends the request with a 500 and
// leaves the controller serving.
TEST_F(RequestAnalysisTest, ExceptionsDuringAnalysisGiveA500) {
	string broken = apps.file("broken");
	mkdir(broken.c_str(), 0755);
	TestSupport::writeFile(broken + "/Corvanefile.json", "{ not json");
	start();
	Response r = send(moduleRequest({ { "CORVANE_APP_GROUP_NAME", "b" },
		{ "CORVANE_APP_ROOT", broken } }));
	EXPECT_EQ(500, r.status);
	EXPECT_EQ("<h2>Internal server error</h2>", r.body);
	// The 502 is the normal end of a request that got through analysis, so it shows that the same
	// controller still works.
	EXPECT_EQ(502, send(moduleRequest(app("after"))).status);
	EXPECT_NE(string::npos, stopAndReadLog().find("Unexpected exception in onRequestBegin: "));
}

// Each of these ends only its own request: the next one on a new
// connection is analysed as usual.
TEST_F(RequestAnalysisTest, UnusableApplicationHeadersDisconnect) {
	struct Case {
		const char *name;
		HeaderList secure;
		const char *logText;
	} cases[] = {
		{ "no group name", { { "CORVANE_APP_ROOT", "/srv/x" } },
		  "the !~CORVANE_APP_GROUP_NAME header must be set" },
		{ "empty group name", { { "CORVANE_APP_GROUP_NAME", "" } },
		  "the !~CORVANE_APP_GROUP_NAME header must be set" },
		{ "no roots", { { "CORVANE_APP_GROUP_NAME", "n1" } },
		  "client did not send a !~CORVANE_APP_ROOT or a !~DOCUMENT_ROOT header" },
		{ "script name without document root", { { "CORVANE_APP_GROUP_NAME", "n2" },
		  { "SCRIPT_NAME", "/s" } }, "client did not send a !~DOCUMENT_ROOT header" },
		{ "unknown type", { { "CORVANE_APP_GROUP_NAME", "n3" },
		  { "CORVANE_APP_ROOT", "/nonexistent-app" } },
		  "client did not send a recognized !~CORVANE_APP_TYPE header" },
		{ "missing document root", { { "CORVANE_APP_GROUP_NAME", "n4" },
		  { "SCRIPT_NAME", "/s" }, { "DOCUMENT_ROOT", "/nonexistent-dir/public" } },
		  "Cannot resolve possible symlink '/nonexistent-dir/public'" },
		{ "group name beyond 255 bytes", { { "CORVANE_APP_GROUP_NAME", string(256, 'g') },
		  { "CORVANE_APP_ROOT", "/srv/long" } },
		  "the application group name is longer than 255 bytes" },
	};
	start();
	for (const Case &c: cases) {
		int fd = harness->connectUnix();
		writeAll(fd, moduleRequest(c.secure));
		// The client gets no error page: the connection ends without a single byte, and the reason
		// appears only in the log.
		EXPECT_EQ("", readUntilEof(fd)) << c.name;
		close(fd);
	}
	Response after = send(moduleRequest(app("fine")));
	EXPECT_EQ(502, after.status);
	// Seven refused requests and a good one leave one record, so none of the refused ones reached
	// the pool.
	EXPECT_EQ(1u, harness->recordedOptions().size());
	string logText = stopAndReadLog();
	for (const Case &c: cases) {
		EXPECT_NE(string::npos, logText.find(string("Disconnecting client with error: ")
			+ c.logText)) << c.name;
	}
}

// Covers the letters D, B, S and C. Unknown letters such as "x" are skipped without ending the
// scan, a lower-case "b" is not the same as "B", and a repeated letter does no harm.
TEST_F(RequestAnalysisTest, FlagLetters) {
	struct Case {
		const char *flags;
		vector<string> lines;
	} cases[] = {
		{ "DBxS", { "Dechunk flag detected", "Request body buffering enabled",
		  "HTTPS flag detected" } },
		{ "b", { } },
		{ "SCC", { "HTTPS flag detected", "Stripping 100 Continue header" } },
	};
	const char *all[] = { "Dechunk flag detected", "Request body buffering enabled",
		"HTTPS flag detected", "Stripping 100 Continue header" };
	for (const Case &c: cases) {
		// A plain reset(new ...) would build the second log before destroying the first; emptying
		// the pointer first keeps the two from overlapping.
		log.reset();
		log.reset(new LogFile("debug2"));
		start();
		send(moduleRequest(app("flags", { { "FLAGS", c.flags } })));
		string logText = stopAndReadLog();
		size_t pos = 0;
		for (const string &line: c.lines) {
			// Each search begins where the last line was found, so the lines must also appear in
			// the order given.
			pos = logText.find(line, pos);
			EXPECT_NE(string::npos, pos) << c.flags << ": " << line;
		}
		// The reverse check: a line that the case does not list must be absent. For "b" that means
		// all four.
		for (const char *line: all) {
			bool expected = find(c.lines.begin(), c.lines.end(), line) != c.lines.end();
			EXPECT_EQ(expected, logText.find(line) != string::npos) << c.flags << ": " << line;
		}
	}
}

} // namespace
