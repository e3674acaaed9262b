// The telemetry collector's reports, answers and baseline, through a
// subclass that replaces the transfer; counters are read on a real event
// loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <deque>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>
#include <Core/Telemetry/TelemetryCollector.h>
#include <Exceptions.h>
#include <Shared/OutsideServiceRequest.h>
#include <SystemTools/SystemTime.h>
#include "CounterSources.h"
#include "LogCapture.h"
#include "StandIns.h"
#include <StrIntTools/Base64.h>
#include <TestSupport.h>

namespace {

using namespace OutsideServicesTest;
using std::string;
using std::vector;

struct ScriptedAnswer {
	CURLcode code;
	long status;
	string body;
};

class ScriptedCollector: public Core::TelemetryCollector {
public:
	std::deque<ScriptedAnswer> answers;   // then {"data_processed":true}
	vector<Json::Value> posts;
	bool transferThrows = false;

	explicit ScriptedCollector(const Json::Value &config)
		: Core::TelemetryCollector(schema(), config)
		{ }

	~ScriptedCollector() {
		stop();
	}

	static const Schema &schema() {
		static Schema instance;
		return instance;
	}

protected:
	CURLcode performCurlAction(CURL *curl, const char *errorBuffer,
		const string &requestBody, string &responseBody, long &responseCode) override
	{
		(void) curl;
		(void) errorBuffer;
		if (transferThrows) {
			throw std::runtime_error("the transfer broke");
		}
		Json::Value post;
		string errors;
		EXPECT_TRUE(OutsideServices::parseJsonText(requestBody, post, errors)) << requestBody;
		posts.push_back(post);
		ScriptedAnswer answer = { CURLE_OK, 200, "{\"data_processed\":true}" };
		if (!answers.empty()) {
			answer = answers.front();
			answers.pop_front();
		}
		responseBody = answer.body;
		responseCode = answer.status;
		return answer.code;
	}
};

class TelemetryCollectorTest: public ::testing::Test {
protected:
	LogCapture logs;
	BackgroundEventLoop loop;
	std::unique_ptr<LoopCounterSource> first, second;
	std::unique_ptr<ScriptedCollector> collector;

	TelemetryCollectorTest()
		: loop(false, false)
		{ }

	void SetUp() override {
		loop.start("Telemetry test loop");
		first.reset(new LoopCounterSource(loop));
		second.reset(new LoopCounterSource(loop));
		makeCollector(Json::Value(Json::objectValue));
	}

	void TearDown() override {
		collector.reset();
		loop.stop();
	}

	void makeCollector(const Json::Value &config) {
		collector.reset(new ScriptedCollector(config));
		collector->controllers.push_back(first.get());
		collector->controllers.push_back(second.get());
		collector->initialize();
	}

	Json::UInt64 lastPostRequests() const {
		return collector->posts.back()["requests_handled"].asUInt64();
	}
};

TEST_F(TelemetryCollectorTest, InitializeNeedsControllers) {
	ScriptedCollector bare(Json::Value(Json::objectValue));
	try {
		bare.initialize();
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("controllers must be initialized", e.what());
	}
}

TEST_F(TelemetryCollectorTest, ReportContents) {
	first->count = 5;
	second->count = 7;
	time_t before = SystemTime::get();
	EXPECT_EQ(0u, collector->runOneCycle(false));
	ASSERT_EQ(1u, collector->posts.size());
	const Json::Value &post = collector->posts[0];
	EXPECT_EQ(12u, post["requests_handled"].asUInt64());
	EXPECT_EQ("6.1.0", post["version"].asString());
	EXPECT_EQ("oss", post["edition"].asString());
	EXPECT_EQ((vector<string>{ "begin_time", "edition", "end_time", "requests_handled", "version" }),
		post.getMemberNames());
	EXPECT_TRUE(post["begin_time"].isIntegral());
	EXPECT_LE(post["begin_time"].asUInt64(), post["end_time"].asUInt64());
	EXPECT_LE((Json::UInt64) before - 2, post["end_time"].asUInt64());
	EXPECT_GE((Json::UInt64) SystemTime::get() + 2, post["end_time"].asUInt64());
	EXPECT_EQ(1u, first->reads);
	EXPECT_TRUE(logs.has("Sending anonymous telemetry data to Halvern"));
	EXPECT_TRUE(logs.has("Telemetry server URL is: https://telemetry.corvane.invalid/v1/collect.json"));
}

TEST_F(TelemetryCollectorTest, Answers) {
	const string bad = "Error in anonymous telemetry server response: ";
	const struct {
		long status;
		string body;
		string error;      // the error line, or "" for none
		bool moved;        // whether the baseline moved
		unsigned int backoff;
	} cases[] = {
		{ 200, "{\"data_processed\":true}", "", true, 0 },
		{ 200, "{\"data_processed\":true,\"backoff\":0}", "", true, 0 },
		{ 200, "{\"data_processed\":false,\"backoff\":60}", "", false, 60 },
		{ 400, "{\"data_processed\":false}", "", false, 0 },
		{ 422, "{\"data_processed\":false,\"backoff\":5}", "", false, 5 },
		{ 500, "{\"data_processed\":true}", "", true, 0 },
		{ 200, "{\"data_processed\":true,\"backoff\":99999999999}", "", true, 4294967295u },
		{ 404, "{\"data_processed\":true,\"backoff\":60}",
			"Error from anonymous telemetry server: response status not supported: 404", false, 0 },
		{ 302, "", "Error from anonymous telemetry server: response status not supported: 302", false, 0 },
		{ 200, "[true]", bad + "JSON response is not an object (data: [true])", false, 0 },
		{ 200, "{}", bad + "JSON response must contain a 'data_processed' field (data: {})", false, 0 },
		{ 200, "{\"data_processed\":1}",
			bad + "'data_processed' field must be a boolean (data: {\"data_processed\":1})", false, 0 },
		{ 200, "{\"data_processed\":true,\"backoff\":-1}",
			bad + "'backoff' field must be an unsigned integer (data: {\"backoff\":-1,\"data_processed\":true})",
			false, 0 },
		{ 200, "{\"data_processed\":true,\"backoff\":\"5\"}",
			bad + "'backoff' field must be an unsigned integer (data: {\"backoff\":\"5\",\"data_processed\":true})",
			false, 0 },
		{ 200, "{\"data_processed\":true,\"log_message\":[]}",
			bad + "'log_message' field must be a string (data: {\"data_processed\":true,\"log_message\":[]})",
			false, 0 },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.body);
		makeCollector(Json::Value(Json::objectValue));
		logs.clear();
		first->count = first->count + 3;
		boost::uint64_t baseline = collector->getLastAcceptedData().requestsHandled[0];
		collector->answers.push_back({ CURLE_OK, c.status, c.body });
		EXPECT_EQ(c.backoff, collector->runOneCycle(false));
		vector<string> errors = logs.startingWith("Error");
		if (c.error.empty()) {
			EXPECT_TRUE(errors.empty()) << errors[0];
		} else {
			EXPECT_EQ(vector<string>{ c.error }, errors);
		}
		EXPECT_EQ(c.moved ? first->count.load() : baseline,
			collector->getLastAcceptedData().requestsHandled[0]);
	}
}

TEST_F(TelemetryCollectorTest, UnparseableAnswer) {
	collector->answers.push_back({ CURLE_OK, 200, "not \"json\"\n" });
	EXPECT_EQ(0u, collector->runOneCycle(false));
	vector<string> errors = logs.startingWith("Error in anonymous telemetry server response:"
		" JSON response parse error: ");
	ASSERT_EQ(1u, errors.size());
	string text;
	for (const string &line: logs.lines()) {
		text += line + "\n";
	}
	EXPECT_NE(string::npos, text.find("; data: \"not \"json\"\\n\"\n")) << text;
}

TEST_F(TelemetryCollectorTest, BaselineMovesOnlyWithAcceptedReports) {
	first->count = 5;
	second->count = 7;
	collector->runOneCycle(false);
	EXPECT_EQ(12u, lastPostRequests());
	Json::UInt64 acceptedEnd = collector->posts.back()["end_time"].asUInt64();

	first->count = 8;
	collector->answers.push_back({ CURLE_OK, 200, "{\"data_processed\":false}" });
	collector->runOneCycle(false);
	EXPECT_EQ(3u, lastPostRequests());

	// Not accepted, and a failed transfer: both leave the old baseline.
	second->count = 9;
	collector->answers.push_back({ CURLE_COULDNT_CONNECT, 0, "" });
	collector->runOneCycle(false);
	collector->runOneCycle(false);
	EXPECT_EQ(5u, lastPostRequests());
	EXPECT_EQ(acceptedEnd, collector->posts.back()["begin_time"].asUInt64());

	first->count = 9;
	collector->runOneCycle(true);   // the final run reads directly
	EXPECT_EQ(1u, lastPostRequests());
}

TEST_F(TelemetryCollectorTest, CountersThatWrap) {
	first->count = ~(boost::uint64_t) 0 - 2;   // 2^64 - 3
	collector->runOneCycle(false);
	first->count = 4;
	second->count = 1;
	collector->runOneCycle(false);
	EXPECT_EQ(8u, lastPostRequests());
}

TEST_F(TelemetryCollectorTest, LogMessageIsOneEscapedLine) {
	collector->answers.push_back({ CURLE_OK, 200,
		"{\"data_processed\":true,\"log_message\":\"Hello\\n[ E fake ]: \\u001b[31mred\"}" });
	collector->runOneCycle(false);
	vector<string> lines = logs.startingWith("Message from Halvern: ");
	EXPECT_EQ(vector<string>{ "Message from Halvern: Hello\\n[ E fake ]: \\e[31mred" }, lines);
	EXPECT_TRUE(logs.startingWith("[ E fake").empty());
}

TEST_F(TelemetryCollectorTest, DisabledSendsNothing) {
	Json::Value config;
	config["disabled"] = true;
	makeCollector(config);
	EXPECT_EQ(0u, collector->runOneCycle(false));
	EXPECT_TRUE(collector->posts.empty());
	EXPECT_EQ(0u, first->reads);
	EXPECT_TRUE(logs.has("Telemetry collector disabled; not sending anonymous telemetry data"));
}

TEST_F(TelemetryCollectorTest, LiveConfigurationChange) {
	const struct { const char *proxy; const char *error; } cases[] = {
		{ "", "'proxy_url', if specified, may not be empty" },
		{ "ftp://x", "'proxy_url': Only 'http' and 'socks5' proxies are supported." },
	};
	for (const auto &c: cases) {
		Core::TelemetryCollector::ConfigChangeRequest req;
		std::vector<ConfigKit::Error> errors;
		Json::Value updates;
		updates["proxy_url"] = c.proxy;
		EXPECT_FALSE(collector->prepareConfigChange(updates, errors, req));
		EXPECT_EQ(c.error, ConfigKit::toString(errors));
	}

	Core::TelemetryCollector::ConfigChangeRequest req;
	std::vector<ConfigKit::Error> errors;
	Json::Value updates;
	updates["disabled"] = true;
	updates["verify_server"] = false;
	ASSERT_TRUE(collector->prepareConfigChange(updates, errors, req));
	collector->runOneCycle(false);
	EXPECT_EQ(1u, collector->posts.size());
	EXPECT_TRUE(logs.startingWith("Anonymous telemetry: the telemetry server's certificate").empty());

	collector->commitConfigChange(req);
	collector->runOneCycle(false);
	EXPECT_EQ(1u, collector->posts.size());
	EXPECT_EQ(1u, logs.startingWith("Anonymous telemetry: the telemetry server's certificate").size());
}

TEST_F(TelemetryCollectorTest, AWarningWhenStartedWithoutVerification) {
	Json::Value config;
	config["verify_server"] = false;
	config["first_interval"] = 3600;
	config["interval_jitter"] = 0;
	makeCollector(config);
	collector->start();
	for (int i = 0; i < 500 && logs.startingWith("Next anonymous").empty(); i++) {
		usleep(10000);
	}
	collector->stop();
	EXPECT_EQ((vector<string>{ "Anonymous telemetry: the telemetry server's certificate and host"
		" name are not verified (verify_server is off), so the connection to"
		" https://telemetry.corvane.invalid/v1/collect.json is not secure" }),
		logs.startingWith("Anonymous telemetry:"));
	EXPECT_EQ(vector<string>{ "Next anonymous telemetry collection in 1h 0m 0s" },
		logs.startingWith("Next anonymous"));
}

TEST_F(TelemetryCollectorTest, AnExceptionInACycleDoesNotEndTheThread) {
	Json::Value config;
	config["first_interval"] = 0;
	config["interval"] = 0;
	config["interval_jitter"] = 0;
	makeCollector(config);
	collector->transferThrows = true;
	collector->start();
	const string line = "Anonymous telemetry collection failed unexpectedly: the transfer broke";
	for (int i = 0; i < 500 && logs.startingWith(line).size() < 2; i++) {
		usleep(10000);
	}
	collector->stop();
	EXPECT_GE(logs.startingWith(line).size(), 2u);
}

// Stopping while the controllers have not answered abandons the
// collection; the reads that run afterwards touch only their shared state.
TEST_F(TelemetryCollectorTest, StopWhileWaitingForTheControllers) {
	BackgroundEventLoop idleLoop(false, false);
	LoopCounterSource idle(idleLoop);
	Json::Value config;
	config["first_interval"] = 0;
	config["interval_jitter"] = 0;
	collector.reset(new ScriptedCollector(config));
	collector->controllers.push_back(&idle);
	collector->initialize();
	collector->start();
	usleep(200000);
	collector->stop();
	EXPECT_TRUE(collector->posts.empty());
	collector.reset();

	idleLoop.start("Late reads");
	for (int i = 0; i < 200 && idle.reads == 0; i++) {
		usleep(10000);
	}
	EXPECT_EQ(1u, idle.reads);
	idleLoop.stop();
}

// "debug_curl" shows libcurl's exchange on standard error, but never the
// proxy credentials that the request carries.
TEST_F(TelemetryCollectorTest, VerboseOutputHidesProxyCredentials) {
	unsigned short port;
	int listener = bindLoopback(port);
	ASSERT_EQ(0, listen(listener, 4));
	Json::Value config;
	config["debug_curl"] = true;
	config["proxy_url"] = "http://alice:s3cretpw@127.0.0.1:" + std::to_string(port);
	config["final_run_timeout"] = 1;
	Core::TelemetryCollector plain(ScriptedCollector::schema(), config);
	plain.controllers.push_back(first.get());
	plain.initialize();

	TestSupport::TempDir dir;
	int capture = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	int savedStderr = dup(2);
	fflush(stderr);
	dup2(capture, 2);
	plain.runOneCycle(true);   // the proxy takes the request and never answers
	fflush(stderr);
	dup2(savedStderr, 2);
	close(savedStderr);
	close(capture);
	close(listener);

	string output = TestSupport::readFile(dir.file("stderr"));
	EXPECT_NE(string::npos, output.find("> CONNECT telemetry.corvane.invalid:443")) << output;
	EXPECT_NE(string::npos, output.find("Proxy-Authorization: [FILTERED]\r\n")) << output;
	EXPECT_EQ(string::npos, output.find(modp::b64_encode("alice:s3cretpw", 14))) << output;
	EXPECT_EQ(string::npos, output.find("s3cretpw")) << output;
}

TEST(VerboseOutputTest, CredentialHeadersAreFiltered) {
	const struct { const char *in; const char *out; } cases[] = {
		{ "Proxy-Authorization: Basic YTpi\r\nHost: x\r\n",
		  "Proxy-Authorization: [FILTERED]\r\nHost: x\r\n" },
		{ "Host: x\nauthorization: Bearer t\n", "Host: x\nauthorization: [FILTERED]\n" },
		{ "PROXY-AUTHORIZATION:Basic YTpi", "PROXY-AUTHORIZATION: [FILTERED]" },
		{ "X-Authorization: kept\r\n", "X-Authorization: kept\r\n" },
		{ "Trying 127.0.0.1...\n", "Trying 127.0.0.1...\n" },
	};
	for (const auto &c: cases) {
		EXPECT_EQ(c.out, OutsideServices::filterCredentialHeaders(c.in, strlen(c.in))) << c.in;
	}
}

} // namespace
