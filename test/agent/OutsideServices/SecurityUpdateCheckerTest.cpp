// The security update checker's handling of answers, statuses and
// transfer failures, through a subclass that replaces the transfer, the
// nonce and the logging. Answers are signed at test time with a key pair
// of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <Shared/SecurityUpdateChecker.h>
#include <Shared/SecurityUpdateCheckerMessages.h>
#include <Exceptions.h>
#include <TestSupport.h>
#include "AnswerSigner.h"
#include "LogCapture.h"

namespace {

using namespace OutsideServicesTest;
using std::string;
using std::vector;

const char NONCE[] = "1767000000000000AAAAAAAAAAAAAAAAAAAAAA==";
const string NO_UPDATE_24H = "success 0: Security update check: no update found (next check in 24 hours)";

string
responseFailure(const string &reason) {
	return "fail: " + SecurityUpdateCheckerMessages::responseFailure(reason);
}

class ScriptedChecker: public SecurityUpdateChecker {
public:
	// What the hooks were called with, in order: "fail: ", "fail+: ",
	// "success <update>: ", "success+: ".
	vector<string> log;
	CURLcode transferCode = CURLE_OK;
	long status = 200;
	string responseBody;
	unsigned int transfers = 0;
	bool nonceFails = false;
	bool transferThrows = false;

	explicit ScriptedChecker(const Json::Value &config)
		: SecurityUpdateChecker(schema(), config)
		{ }

	~ScriptedChecker() {
		stop();
	}

	static const Schema &schema() {
		static Schema instance;
		return instance;
	}

protected:
	void logUpdateFail(const string &message) override {
		log.push_back("fail: " + message);
	}
	void logUpdateFailAdditional(const string &message) override {
		log.push_back("fail+: " + message);
	}
	void logUpdateSuccess(int update, const string &message) override {
		log.push_back("success " + std::to_string(update) + ": " + message);
	}
	void logUpdateSuccessAdditional(const string &message) override {
		log.push_back("success+: " + message);
	}
	CURLcode sendAndReceive(CURL *curl, string *body, long *httpCode) override {
		(void) curl;
		transfers++;
		if (transferThrows) {
			throw std::runtime_error("the transfer broke");
		}
		if (transferCode == CURLE_OK) {
			*body = responseBody;
			*httpCode = status;
		}
		return transferCode;
	}
	bool fillNonce(string &nonce) override {
		if (nonceFails) {
			return false;
		}
		nonce.append(NONCE);
		return true;
	}
};

class SecurityUpdateCheckerTest: public ::testing::Test {
protected:
	static std::unique_ptr<TestSupport::TempDir> keyDir;
	static std::unique_ptr<AnswerSigner> signer;

	TestSupport::TempDir root;
	std::unique_ptr<ResourceLocator> locator;
	std::unique_ptr<ScriptedChecker> checker;

	static void SetUpTestSuite() {
		keyDir.reset(new TestSupport::TempDir());
		signer.reset(new AnswerSigner(keyDir->path(), keyDir->file("pubkey.pem")));
	}

	static void TearDownTestSuite() {
		signer.reset();
		keyDir.reset();
	}

	void SetUp() override {
		mkdir(root.file("resources").c_str(), 0700);
		// The transfer is replaced, so the certificate is only opened.
		TestSupport::writeFile(resource("update_check_client_cert.pem"), "unused");
		TestSupport::writeFile(resource("update_check_server_pubkey.pem"),
			TestSupport::readFile(keyDir->file("pubkey.pem")));
		locator.reset(new ResourceLocator(root.path()));
		makeChecker(Json::Value());
	}

	string resource(const string &name) const {
		return root.file("resources/" + name);
	}

	void makeChecker(const Json::Value &extra) {
		Json::Value config = extra.isNull() ? Json::Value(Json::objectValue) : extra;
		config["server_identifier"] = "nginx";
		checker.reset(new ScriptedChecker(config));
		checker->resourceLocator = locator.get();
		checker->initialize();
	}

	static Json::Value data(int update) {
		Json::Value result;
		result["update"] = update;
		result["nonce"] = NONCE;
		return result;
	}
};

std::unique_ptr<TestSupport::TempDir> SecurityUpdateCheckerTest::keyDir;
std::unique_ptr<AnswerSigner> SecurityUpdateCheckerTest::signer;

TEST_F(SecurityUpdateCheckerTest, InitializeNeedsAResourceLocator) {
	Json::Value config;
	config["server_identifier"] = "nginx";
	ScriptedChecker bare(config);
	try {
		bare.initialize();
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		EXPECT_STREQ("resourceLocator must be non-NULL", e.what());
	}
	EXPECT_EQ(resource("update_check_client_cert.pem"), checker->getClientCertPath());
	EXPECT_EQ(resource("update_check_server_pubkey.pem"), checker->getServerPubKeyPath());
}

TEST_F(SecurityUpdateCheckerTest, Answers) {
	struct Case {
		const char *name;
		std::function<string()> answer;
		vector<string> log;
		boost::int64_t backoff;
	};
	auto withMember = [](Json::Value value, const char *key, const Json::Value &member) {
		value[key] = member;
		return value;
	};
	const string forged = "untrusted or forged signature";
	const string noVersion = "update available, but version field missing";
	const vector<Case> cases = {
		{ "no update",
			[&]() { return signer->signedAnswer(data(0)); },
			{ NO_UPDATE_24H }, 0 },
		{ "no update with a back-off",
			[&]() { return signer->signedAnswer(withMember(data(0), "backoff", 120)); },
			{ NO_UPDATE_24H }, 120 },
		{ "an update",
			[&]() { return signer->signedAnswer(withMember(data(1), "version", "6.1.1")); },
			{ "success 1: A security update is available for your version (6.1.0) of"
			  " Halvern Corvane(R). We strongly recommend upgrading to version 6.1.1." }, 0 },
		{ "an update without version keeps its back-off",
			[&]() { return signer->signedAnswer(withMember(data(1), "backoff", 5)); },
			{ responseFailure(noVersion), "fail+: <body>" }, 5 },
		{ "update 2 needs a version too",
			[&]() { return signer->signedAnswer(data(2)); },
			{ responseFailure(noVersion), "fail+: <body>" }, 0 },
		{ "a version that is an object",
			[&]() { return signer->signedAnswer(withMember(data(2), "version",
				Json::Value(Json::objectValue))); },
			{ responseFailure(noVersion), "fail+: <body>" }, 0 },
		{ "additional information",
			[&]() { return signer->signedAnswer(withMember(data(0), "log", "Call us")); },
			{ NO_UPDATE_24H, "success+: Additional security update check information: Call us" }, 0 },
		{ "an empty log line is left out",
			[&]() { return signer->signedAnswer(withMember(data(0), "log", "")); },
			{ NO_UPDATE_24H }, 0 },
		{ "a back-off that is not an integer is ignored (and reported)",
			[&]() { return signer->signedAnswer(withMember(data(0), "backoff", "60")); },
			{ NO_UPDATE_24H }, 0 },
		{ "another nonce loses its back-off",
			[&]() {
				Json::Value d = withMember(data(0), "backoff", 60);
				d["nonce"] = "1767000000000001BBBBBBBBBBBBBBBBBBBBBB==";
				return signer->signedAnswer(d);
			},
			{ responseFailure("nonce mismatch, possible replay attack"), "fail+: <body>" }, 0 },
		{ "data changed after signing",
			[&]() {
				Json::Value answer;
				answer["signature"] = signer->signBase64(base64(compactJson(data(1))));
				answer["data"] = base64(compactJson(data(0)));
				return compactJson(answer);
			},
			{ responseFailure(forged), "fail+: <body>" }, 0 },
		{ "a signature over the decoded bytes",
			[&]() {
				Json::Value answer;
				answer["data"] = base64(compactJson(data(0)));
				answer["signature"] = signer->signBase64(compactJson(data(0)));
				return compactJson(answer);
			},
			{ responseFailure(forged), "fail+: <body>" }, 0 },
		{ "not JSON",
			[]() { return string("<html>gateway</html>"); },
			{ responseFailure("json parse"), "fail+: <body>" }, 0 },
		{ "no signature",
			[&]() { return "{\"data\":\"" + base64(compactJson(data(0))) + "\"}"; },
			{ responseFailure("missing response fields"), "fail+: <body>" }, 0 },
		{ "a signature that is not a text",
			[&]() { return "{\"data\":\"" + base64(compactJson(data(0))) + "\",\"signature\":1}"; },
			{ responseFailure("missing response fields"), "fail+: <body>" }, 0 },
		{ "not an object",
			[]() { return string("[1,2]"); },
			{ responseFailure("missing response fields"), "fail+: <body>" }, 0 },
		{ "a signature that is not Base64",
			[&]() { return "{\"data\":\"" + base64(compactJson(data(0))) + "\",\"signature\":\"***\"}"; },
			{ responseFailure("corrupted signature"), "fail+: <body>" }, 0 },
		{ "an empty signature",
			[&]() { return "{\"data\":\"" + base64(compactJson(data(0))) + "\",\"signature\":\"\"}"; },
			{ responseFailure("corrupted signature"), "fail+: <body>" }, 0 },
		{ "signed data that is not Base64",
			[&]() { return "{\"data\":\"#\",\"signature\":\"" + signer->signBase64("#") + "\"}"; },
			{ responseFailure("corrupted data"), "fail+: #" }, 0 },
		{ "signed data that is not JSON",
			[&]() { return signer->signedAnswer(string("update=0")); },
			{ responseFailure("unparseable data"), "fail+: update=0" }, 0 },
		{ "data ends at a NUL byte",
			[&]() { return signer->signedAnswer(compactJson(data(0)) + string("\0{{{", 4)); },
			{ NO_UPDATE_24H }, 0 },
		{ "an update that is a text",
			[&]() { return signer->signedAnswer(withMember(data(0), "update", "1")); },
			{ responseFailure("missing data fields"), "fail+: <body>" }, 0 },
		{ "no nonce",
			[&]() {
				Json::Value d = data(0);
				d.removeMember("nonce");
				return signer->signedAnswer(d);
			},
			{ responseFailure("missing data fields"), "fail+: <body>" }, 0 },
	};

	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		makeChecker(Json::Value());
		checker->responseBody = c.answer();
		EXPECT_EQ(c.backoff, checker->checkAndLogSecurityUpdate());
		vector<string> expected = c.log;
		for (string &line: expected) {
			if (line == "fail+: <body>") {
				line = "fail+: " + checker->responseBody;
			}
		}
		EXPECT_EQ(expected, checker->log);
		EXPECT_EQ(1u, checker->transfers);
	}
}

TEST_F(SecurityUpdateCheckerTest, MembersOfUnexpectedTypesAreReported) {
	LogCapture logs;
	Json::Value d = data(0);
	d["backoff"] = "60";
	d["log"] = Json::Value(Json::objectValue);
	checker->responseBody = signer->signedAnswer(d);
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	EXPECT_EQ(vector<string>{ NO_UPDATE_24H }, checker->log);
	EXPECT_EQ((vector<string>{
		"Security update check: the service's 'backoff' is not an integer; ignoring it",
		"Security update check: the service's 'log' is not a text; ignoring it" }),
		logs.startingWith("Security update check: the service's"));
}

// The default logging adds the hours until the next check, from the
// interval alone.
TEST_F(SecurityUpdateCheckerTest, DefaultLogLines) {
	LogCapture logs;
	static SecurityUpdateChecker::Schema schema;
	Json::Value config;
	config["server_identifier"] = "nginx";
	config["interval"] = 604800;
	config["disabled"] = true;
	SecurityUpdateChecker plain(schema, config);
	plain.resourceLocator = locator.get();
	plain.initialize();
	EXPECT_EQ(0, plain.checkAndLogSecurityUpdate());
	EXPECT_TRUE(logs.has("Security update checking disabled; skipping check"));

	SecurityUpdateChecker::ConfigChangeRequest req;
	std::vector<ConfigKit::Error> errors;
	Json::Value updates;
	updates["disabled"] = false;
	updates["url"] = "https://127.0.0.1:1/v1/check.json";
	ASSERT_TRUE(plain.prepareConfigChange(updates, errors, req));
	plain.commitConfigChange(req);
	unlink(resource("update_check_client_cert.pem").c_str());
	plain.checkAndLogSecurityUpdate();
	EXPECT_TRUE(logs.has("Security update check failed: File not readable: "
		+ resource("update_check_client_cert.pem") + " (next check in 168 hours)"));
}

TEST_F(SecurityUpdateCheckerTest, AnExceptionInACheckDoesNotEndTheThread) {
	LogCapture logs;
	checker->transferThrows = true;
	checker->start();
	const string line = "Security update check failed unexpectedly: the transfer broke";
	for (int i = 0; i < 500 && !logs.has(line); i++) {
		usleep(20000);
	}
	EXPECT_TRUE(logs.has(line));
	// Still running, now in its wait: the destructor interrupts and joins it.
	checker.reset();
}

TEST_F(SecurityUpdateCheckerTest, HttpStatuses) {
	const string url = "https://securitycheck.corvane.invalid/v1/check.json";
	const string persists = " (if this error persists check your connection security or try upgrading Corvane)";
	const struct { long status; string message; } cases[] = {
		{ 400, "request corrupted or not understood" + persists },
		{ 403, "request forbidden by server" + persists },
		{ 404, "url not found: " + url + persists },
		{ 422, "request content was corrupted or not understood" + persists },
		{ 429, "rate limit hit for your IP, try again later" },
		{ 503, "server temporarily unavailable, try again later" },
		{ 500, "HTTP 500 while connecting to " + url + persists },
	};
	for (const auto &c: cases) {
		makeChecker(Json::Value());
		checker->status = c.status;
		// Even a valid answer with a back-off counts for nothing.
		checker->responseBody = signer->signedAnswer(data(0));
		EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
		EXPECT_EQ(vector<string>{ "fail: " + c.message }, checker->log) << c.status;
	}
}

TEST_F(SecurityUpdateCheckerTest, TransferFailures) {
	Json::Value config;
	config["url"] = "https://127.0.0.1:1/v1/check.json";
	config["proxy_url"] = "http://user:secret@127.0.0.1:3128";
	makeChecker(config);
	checker->transferCode = CURLE_COULDNT_CONNECT;
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	EXPECT_EQ((vector<string>{
		"fail: Couldn't connect to server for https://127.0.0.1:1/v1/check.json using proxy"
		" http://127.0.0.1:3128 (if this error persists check your firewall and/or proxy settings)",
		"fail+: CURLcode7" }), checker->log);
}

TEST_F(SecurityUpdateCheckerTest, CurlFailureTexts) {
	using SecurityUpdateCheckerMessages::curlFailure;
	const string url = "https://s/v1/check.json";
	const string cert = "/r/update_check_client_cert.pem";
	const string reinstall = "If the problem persists, you can also try upgrading or reinstalling Halvern Corvane(R)";
	const struct { CURLcode code; const char *proxy; string suffix; } cases[] = {
		{ CURLE_COULDNT_RESOLVE_PROXY, "http://p:1", " for proxy address http://p:1" },
		{ CURLE_COULDNT_RESOLVE_HOST, "", " while connecting to " + url + " (check your DNS)" },
		{ CURLE_COULDNT_CONNECT, "", " for " + url + " (if this error persists check your"
			" connection security or try upgrading Corvane)" },
		{ CURLE_PEER_FAILED_VERIFICATION, "", " while connecting to " + url + "; check that"
			" your connection is secure and that the truststore is valid. " + reinstall },
		{ (CURLcode) 51, "", " while connecting to " + url + "; check that"
			" your connection is secure and that the truststore is valid. " + reinstall },
		{ CURLE_SSL_CERTPROBLEM, "", " at " + cert + " (try upgrading or reinstalling Corvane)" },
		{ CURLE_SSL_CACERT_BADFILE, "http://p:1", " while connecting to " + url + " using proxy"
			" http://p:1 ; this might happen if the nss backend is installed for libcurl instead"
			" of GnuTLS or OpenSSL. " + reinstall },
		{ CURLE_OPERATION_TIMEDOUT, "", " while connecting to " + url + " (if this error"
			" persists check your connection security or try upgrading Corvane)" },
		{ CURLE_OPERATION_TIMEDOUT, "socks5://p:1", " while connecting to " + url + " using proxy"
			" socks5://p:1 (if this error persists check your connection security or try"
			" upgrading Corvane)" },
	};
	for (const auto &c: cases) {
		EXPECT_EQ("text" + c.suffix, curlFailure(c.code, "text", url, c.proxy, cert)) << c.code;
	}
	EXPECT_EQ("socks5://host:1?tunnel",
		SecurityUpdateCheckerMessages::withoutCredentials("socks5://a@b:c@host:1?tunnel"));
	EXPECT_EQ("http://host:1", SecurityUpdateCheckerMessages::withoutCredentials("http://host:1"));
}

TEST_F(SecurityUpdateCheckerTest, WaitBetweenChecks) {
	using SecurityUpdateCheckerMessages::nextCheckWaitSeconds;
	const struct { boost::int64_t backoff; unsigned int interval; boost::uint64_t wait; } cases[] = {
		{ 0, 86400, 86400 },
		{ 120, 86400, 86400 + 7200 },
		{ -1000000, 86400, 43200 },
		{ 1000000000, 86400, 604800 },
		// back-off * 60 past 32 bits and past 64 bits
		{ 100000000000LL, 43200, 604800 },
		{ INT64_MAX, 604800, 604800 },
		{ INT64_MIN, 604800, 43200 },
		{ -1, 43200, 43200 },
		{ 1, 604800, 604800 },
	};
	for (const auto &c: cases) {
		EXPECT_EQ(c.wait, nextCheckWaitSeconds(c.backoff, c.interval))
			<< c.backoff << " " << c.interval;
	}
}

TEST_F(SecurityUpdateCheckerTest, ChecksThatFailBeforeAnyTransfer) {
	// Disabled: nothing but the info line.
	Json::Value config;
	config["disabled"] = true;
	makeChecker(config);
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	EXPECT_TRUE(checker->log.empty());
	EXPECT_EQ(0u, checker->transfers);

	makeChecker(Json::Value());
	checker->nonceFails = true;
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	EXPECT_EQ(vector<string>{ "fail: fillNonce() error" }, checker->log);
	EXPECT_EQ(0u, checker->transfers);

	unlink(resource("update_check_client_cert.pem").c_str());
	makeChecker(Json::Value());
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	EXPECT_EQ(vector<string>{ "fail: File not readable: "
		+ resource("update_check_client_cert.pem") }, checker->log);
	EXPECT_EQ(0u, checker->transfers);
}

TEST_F(SecurityUpdateCheckerTest, MissingPublicKeyTrustsNoAnswer) {
	unlink(resource("update_check_server_pubkey.pem").c_str());
	checker->responseBody = signer->signedAnswer(data(0));
	EXPECT_EQ(0, checker->checkAndLogSecurityUpdate());
	ASSERT_FALSE(checker->log.empty());
	EXPECT_EQ(responseFailure("untrusted or forged signature"), checker->log[0]);
}

TEST_F(SecurityUpdateCheckerTest, LiveConfigurationChange) {
	SecurityUpdateChecker::ConfigChangeRequest bad;
	std::vector<ConfigKit::Error> errors;
	Json::Value updates;
	updates["interval"] = 43199;
	EXPECT_FALSE(checker->prepareConfigChange(updates, errors, bad));
	EXPECT_EQ("'interval' must be between 43200 and 604800", ConfigKit::toString(errors));

	SecurityUpdateChecker::ConfigChangeRequest good;
	errors.clear();
	updates["interval"] = 43200;
	updates["proxy_url"] = "http://u:p@127.0.0.1:3128";
	ASSERT_TRUE(checker->prepareConfigChange(updates, errors, good));
	// Nothing changes before the commit.
	checker->responseBody = signer->signedAnswer(data(0));
	checker->checkAndLogSecurityUpdate();
	EXPECT_EQ(vector<string>{ NO_UPDATE_24H }, checker->log);

	checker->commitConfigChange(good);
	checker->log.clear();
	checker->checkAndLogSecurityUpdate();
	EXPECT_EQ(vector<string>{ "success 0: Security update check: no update found"
		" (next check in 12 hours)" }, checker->log);
	EXPECT_EQ("[FILTERED]", checker->inspectConfig()["proxy_url"]["effective_value"].asString());
}

} // namespace
