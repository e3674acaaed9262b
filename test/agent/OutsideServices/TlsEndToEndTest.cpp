// The security update checker and the telemetry collector against the
// local HTTPS stand-ins (test/system/outside_standins.py) over real TLS:
// certificates, keys and signatures made at test time, the check service
// requiring the installation's client certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include <Core/Lifecycle/OutsideServicesLifecycle.h>
#include <Core/Telemetry/TelemetryCollector.h>
#include <Shared/OutsideServiceRequest.h>
#include <Shared/SecurityUpdateChecker.h>
#include <SystemTools/SystemTime.h>
#include <TestSupport.h>
#include "CounterSources.h"
#include "CountingHttpServer.h"
#include "LogCapture.h"
#include "StandIns.h"

namespace {

using namespace OutsideServicesTest;
using std::string;
using std::vector;

const char NO_UPDATE[] = "Security update check: no update found (next check in 24 hours)";
const char NEXT_CHECK[] = " (next check in 24 hours)";

class OutsideServicesTlsTest: public ::testing::Test {
protected:
	static std::unique_ptr<TestSupport::TempDir> pki;
	LogCapture logs;

	static void SetUpTestSuite() {
		pki.reset(new TestSupport::TempDir());
		makeStandInPki(pki->path());
	}

	static void TearDownTestSuite() {
		pki.reset();
	}

	static string pkiFile(const string &name) {
		return pki->file(name);
	}

	static Json::Value checkerConfig(const string &url) {
		Json::Value config;
		config["url"] = url;
		config["certificate_path"] = pkiFile("ca.pem");
		config["server_identifier"] = "standalone";
		return config;
	}

	// A checker over the installation whose root is `root` (its resources
	// in "<root>/resources").
	static std::unique_ptr<SecurityUpdateChecker> makeChecker(const Json::Value &config,
		const ResourceLocator &locator)
	{
		static SecurityUpdateChecker::Schema schema;
		std::unique_ptr<SecurityUpdateChecker> checker(new SecurityUpdateChecker(schema, config));
		checker->resourceLocator = &locator;
		checker->initialize();
		return checker;
	}

	static Json::Value telemetryConfig(const string &url) {
		Json::Value config;
		config["url"] = url;
		config["ca_certificate_path"] = pkiFile("ca.pem");
		config["first_interval"] = 1;
		config["interval"] = 1;
		config["interval_jitter"] = 0;
		return config;
	}

	static Json::Value parsedBody(const Json::Value &request) {
		Json::Value body;
		string errors;
		EXPECT_TRUE(OutsideServices::parseJsonText(request["body"].asString(), body, errors));
		return body;
	}

	void waitForLogLine(const string &line) {
		for (int i = 0; i < 500 && !logs.has(line); i++) {
			usleep(20000);
		}
	}
};

std::unique_ptr<TestSupport::TempDir> OutsideServicesTlsTest::pki;

TEST_F(OutsideServicesTlsTest, CheckerThreadChecksOnceTwoSecondsAfterStart) {
	StandInProcess standIn("check", pki->path());
	ResourceLocator locator(pki->path());
	std::unique_ptr<SecurityUpdateChecker> checker = makeChecker(checkerConfig(standIn.url()), locator);
	double started = SystemTime::getUsec() / 1e6;
	checker->start();
	vector<Json::Value> requests = standIn.waitForRequests(1, 15000);
	waitForLogLine(NO_UPDATE);
	EXPECT_TRUE(logs.has(NO_UPDATE));
	checker.reset();   // interrupts the day-long wait

	ASSERT_EQ(1u, requests.size());
	const Json::Value &request = requests[0];
	EXPECT_GE(request["time"].asDouble() - started, 1.8);
	EXPECT_EQ("/v1/check.json", request["path"].asString());
	EXPECT_EQ("application/json", request["headers"]["Content-Type"].asString());
	EXPECT_EQ("Corvane installation", request["client_subject"]["commonName"].asString());
	Json::Value body = parsedBody(request);
	EXPECT_EQ((vector<string>{ "corvane_version", "curl_static", "nonce", "server_integration",
		"server_version" }), body.getMemberNames());
	EXPECT_EQ("6.1.0", body["corvane_version"].asString());
	EXPECT_EQ("standalone", body["server_integration"].asString());
	EXPECT_EQ("9.2.1", body["server_version"].asString());
	EXPECT_TRUE(body["curl_static"].isBool());
	EXPECT_FALSE(body["curl_static"].asBool());
	EXPECT_TRUE(std::regex_match(body["nonce"].asString(),
		std::regex("[0-9]{16}[A-Za-z0-9+/]{22}==")))
		<< body["nonce"].asString();
	EXPECT_EQ(1u, standIn.requests().size());
}

TEST_F(OutsideServicesTlsTest, CheckerAnswersOverTheWire) {
	StandInProcess standIn("check", pki->path());
	ResourceLocator locator(pki->path());
	Json::Value config = checkerConfig(standIn.url());
	config["server_identifier"] = "nginx";
	std::unique_ptr<SecurityUpdateChecker> checker = makeChecker(config, locator);

	const string failed = "Security update check failed: error in server response (";
	const string persists = "). If this error persists, check your connection security and try"
		" upgrading Corvane (next check in 24 hours)";
	const struct { const char *answer; string line; boost::int64_t backoff; string extra; } cases[] = {
		{ "{\"signed\":{\"update\":1,\"version\":\"6.1.3\",\"nonce\":\"$nonce\",\"backoff\":3,"
			"\"log\":\"see the advisory\"}}",
		  "A security update is available for your version (6.1.0) of Halvern Corvane(R)."
		  " We strongly recommend upgrading to version 6.1.3.", 3,
		  "Additional security update check information: see the advisory" },
		{ "{\"signed\":{\"update\":0,\"nonce\":\"$nonce\"},\"tamper\":true}",
		  failed + "untrusted or forged signature" + persists, 0, "" },
		{ "{\"signed\":{\"update\":0,\"nonce\":\"$nonce\"},\"sign_decoded\":true}",
		  failed + "untrusted or forged signature" + persists, 0, "" },
		{ "{\"signed\":{\"update\":0,\"nonce\":\"1\",\"backoff\":60}}",
		  failed + "nonce mismatch, possible replay attack" + persists, 0, "" },
		{ "{\"status\":429,\"body\":\"slow down\"}",
		  string("Security update check failed: rate limit hit for your IP, try again later")
		  + NEXT_CHECK, 0, "" },
		{ "{\"status\":200,\"body\":\"<html>\"}", failed + "json parse" + persists, 0, "" },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.answer);
		Json::Value answer;
		string errors;
		ASSERT_TRUE(OutsideServices::parseJsonText(c.answer, answer, errors));
		Json::Value script(Json::arrayValue);
		script.append(answer);
		standIn.setScript(script);
		logs.clear();
		EXPECT_EQ(c.backoff, checker->checkAndLogSecurityUpdate());
		EXPECT_TRUE(logs.has(c.line));
		if (!c.extra.empty()) {
			EXPECT_TRUE(logs.has(c.extra));
		}
	}
	vector<Json::Value> requests = standIn.requests();
	ASSERT_FALSE(requests.empty());
	EXPECT_TRUE(parsedBody(requests[0])["server_version"].isNull());
	EXPECT_TRUE(parsedBody(requests[0]).isMember("server_version"));
}

TEST_F(OutsideServicesTlsTest, CheckerFailuresBeforeAnAnswer) {
	TestSupport::TempDir root;
	mkdir(root.file("resources").c_str(), 0700);
	ResourceLocator bareLocator(root.path());
	ResourceLocator locator(pki->path());

	{
		// No client certificate: nothing is sent.
		StandInProcess standIn("check", pki->path());
		std::unique_ptr<SecurityUpdateChecker> checker =
			makeChecker(checkerConfig(standIn.url()), bareLocator);
		EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
		EXPECT_TRUE(logs.has("Security update check failed: File not readable: "
			+ root.file("resources/update_check_client_cert.pem") + NEXT_CHECK));
		EXPECT_TRUE(standIn.requests().empty());
	}
	{
		// A client certificate the service does not trust: refused.
		StandInProcess standIn("check", pki->path());
		TestSupport::writeFile(root.file("resources/update_check_client_cert.pem"),
			TestSupport::readFile(pkiFile("stranger.pem"))
			+ TestSupport::readFile(pkiFile("stranger.key")));
		std::unique_ptr<SecurityUpdateChecker> checker =
			makeChecker(checkerConfig(standIn.url()), bareLocator);
		logs.clear();
		EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
		vector<string> failures = logs.startingWith("Security update check failed: ");
		ASSERT_EQ(1u, failures.size());
		EXPECT_NE(string::npos, failures[0].find(" while connecting to " + standIn.url()))
			<< failures[0];
		EXPECT_TRUE(standIn.requests().empty());
	}
	{
		// No listener. The TLS error of the check before is not reported
		// as this one's.
		string url = "https://127.0.0.1:" + std::to_string(unusedPort()) + "/v1/check.json";
		std::unique_ptr<SecurityUpdateChecker> checker = makeChecker(checkerConfig(url), locator);
		logs.clear();
		EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
		EXPECT_TRUE(logs.has("Security update check failed: Couldn't connect to server for " + url
			+ " (if this error persists check your connection security or try upgrading Corvane)"
			+ NEXT_CHECK)) << (logs.lines().empty() ? "" : logs.lines()[0]);
		EXPECT_TRUE(logs.has("CURLcode7"));
	}
	{
		// A server certificate from another CA.
		StandInProcess standIn("check", pki->path(), true);
		std::unique_ptr<SecurityUpdateChecker> checker =
			makeChecker(checkerConfig(standIn.url()), locator);
		logs.clear();
		EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
		EXPECT_TRUE(logs.has("Security update check failed: "
			+ string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION))
			+ " while connecting to " + standIn.url() + "; check that your connection is secure"
			" and that the truststore is valid. If the problem persists, you can also try"
			" upgrading or reinstalling Halvern Corvane(R)" + NEXT_CHECK));
		EXPECT_TRUE(standIn.requests().empty());
	}
}

TEST_F(OutsideServicesTlsTest, CollectorPostsAndObeysTheBackoff) {
	StandInProcess standIn("telemetry", pki->path());
	Json::Value rejected, accepted;
	rejected["status"] = 200;
	rejected["body"]["data_processed"] = false;
	rejected["body"]["backoff"] = 2;
	accepted["status"] = 200;
	accepted["body"]["data_processed"] = true;
	Json::Value script(Json::arrayValue);
	script.append(rejected);
	script.append(accepted);
	standIn.setScript(script);

	CountingHttpServer server;
	static Core::TelemetryCollector::Schema schema;
	Core::TelemetryCollector collector(schema, telemetryConfig(standIn.url()));
	collector.controllers.push_back(&server.counterSource());
	collector.initialize();
	server.sendRequests(5);
	collector.start();

	ASSERT_EQ(1u, standIn.waitForRequests(1, 10000).size());
	server.sendRequests(3);
	vector<Json::Value> posts = standIn.waitForRequests(3, 15000);
	collector.stop();
	ASSERT_GE(posts.size(), 3u);

	vector<Json::Value> bodies;
	for (const Json::Value &post: posts) {
		EXPECT_EQ("/v1/collect.json", post["path"].asString());
		EXPECT_EQ("application/json", post["headers"]["Content-Type"].asString());
		bodies.push_back(parsedBody(post));
		EXPECT_EQ("6.1.0", bodies.back()["version"].asString());
		EXPECT_EQ("oss", bodies.back()["edition"].asString());
		EXPECT_TRUE(bodies.back()["begin_time"].isUInt64());
		EXPECT_TRUE(bodies.back()["end_time"].isUInt64());
	}
	EXPECT_EQ(5u, bodies[0]["requests_handled"].asUInt64());
	// Not accepted: the next report counts from the old baseline, after
	// the back-off rather than the interval.
	EXPECT_EQ(8u, bodies[1]["requests_handled"].asUInt64());
	EXPECT_EQ(bodies[0]["begin_time"], bodies[1]["begin_time"]);
	double gap = posts[1]["time"].asDouble() - posts[0]["time"].asDouble();
	EXPECT_GE(gap, 1.5);
	EXPECT_LT(gap, 4.5);
	// Accepted from here on: the accepted reports add up to every request.
	Json::UInt64 acceptedTotal = 0;
	for (size_t i = 1; i < bodies.size(); i++) {
		acceptedTotal += bodies[i]["requests_handled"].asUInt64();
	}
	EXPECT_EQ(8u, acceptedTotal);
}

TEST_F(OutsideServicesTlsTest, FinalRunAtShutdown) {
	BackgroundEventLoop loop(false, false);
	LoopCounterSource source(loop);
	loop.start("Final run loop");
	static Core::TelemetryCollector::Schema schema;

	{
		StandInProcess standIn("telemetry", pki->path());
		Json::Value config = telemetryConfig(standIn.url());
		config["first_interval"] = 3600;
		config["interval"] = 3600;
		Core::TelemetryCollector collector(schema, config);
		collector.controllers.push_back(&source);
		collector.initialize();
		collector.start();
		source.count = 4;
		collector.stop();
		Json::Value coreValues;
		coreValues["telemetry_collector_disabled"] = false;
		EXPECT_TRUE(Core::runFinalTelemetryCycle(&collector, coreValues));
		vector<Json::Value> posts = standIn.requests();
		ASSERT_EQ(1u, posts.size());
		EXPECT_EQ(4u, parsedBody(posts[0])["requests_handled"].asUInt64());
	}
	{
		// A silent service holds the final run for "final_run_timeout" only.
		StandInProcess standIn("telemetry", pki->path());
		Json::Value silent;
		silent["silent"] = 20;
		standIn.setScript(Json::Value(Json::arrayValue).append(silent));
		Json::Value config = telemetryConfig(standIn.url());
		config["final_run_timeout"] = 1;
		Core::TelemetryCollector collector(schema, config);
		collector.controllers.push_back(&source);
		collector.initialize();
		boost::uint64_t before = SystemTime::getMonotonicUsec();
		EXPECT_EQ(0u, collector.runOneCycle(true));
		boost::uint64_t elapsed = SystemTime::getMonotonicUsec() - before;
		EXPECT_LT(elapsed, 4000000u);
		EXPECT_EQ(1u, logs.startingWith("Error contacting anonymous telemetry server: ").size());
		EXPECT_EQ(0u, collector.getLastAcceptedData().requestsHandled[0]);
	}
	loop.stop();
}

// stop() during a report that the service does not answer ends the
// transfer rather than waiting for its time limit.
TEST_F(OutsideServicesTlsTest, StopDuringAReport) {
	StandInProcess standIn("telemetry", pki->path());
	Json::Value silent;
	silent["silent"] = 30;
	standIn.setScript(Json::Value(Json::arrayValue).append(silent));
	BackgroundEventLoop loop(false, false);
	LoopCounterSource source(loop);
	loop.start("Stop loop");
	static Core::TelemetryCollector::Schema schema;
	Json::Value config = telemetryConfig(standIn.url());
	config["first_interval"] = 0;
	Core::TelemetryCollector collector(schema, config);
	collector.controllers.push_back(&source);
	collector.initialize();
	collector.start();
	ASSERT_EQ(1u, standIn.waitForRequests(1, 10000).size());

	boost::uint64_t before = SystemTime::getMonotonicUsec();
	collector.stop();
	EXPECT_LT(SystemTime::getMonotonicUsec() - before, 5000000u);
	loop.stop();
}

TEST_F(OutsideServicesTlsTest, CollectorVerifiesTheServer) {
	StandInProcess standIn("telemetry", pki->path(), true);
	static Core::TelemetryCollector::Schema schema;
	BackgroundEventLoop loop(false, false);
	LoopCounterSource source(loop);
	loop.start("Verification loop");

	Core::TelemetryCollector verifying(schema, telemetryConfig(standIn.url()));
	verifying.controllers.push_back(&source);
	verifying.initialize();
	verifying.runOneCycle(false);
	EXPECT_EQ(1u, logs.startingWith("Error contacting anonymous telemetry server: ").size());
	EXPECT_TRUE(standIn.requests().empty());

	Json::Value config = telemetryConfig(standIn.url());
	config["verify_server"] = false;
	Core::TelemetryCollector trusting(schema, config);
	trusting.controllers.push_back(&source);
	trusting.initialize();
	trusting.runOneCycle(false);
	EXPECT_EQ(1u, standIn.requests().size());
	loop.stop();
}

} // namespace
