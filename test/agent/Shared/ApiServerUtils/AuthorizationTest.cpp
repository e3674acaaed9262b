// Who may do what: the rights that authorize() gives per transport, peer
// user and credentials, and the Basic credentials it reads. Callers on the
// Unix socket run as root or, in forked children, as the test accounts.
#include "TestApiServer.h"
#include <unistd.h>
#include <json/json.h>

using namespace ApiServerUtilsTest;

namespace {

// Has the form of a valid key, 16 letters, so a request with it gets past the key's own checks and
// the outcome depends on whether a group has that key.
const char GROUP_KEY[] = "abcdefghijklmnop";

// Starts a server for each test with a fixed set of accounts, one application key and, where the
// test users exist, one user that counts as the owner of a group. The tests send requests and
// compare the rights in a one-line summary.
class AuthorizationTest: public ApiServerTest {
protected:
	// These ids are meaningful only while haveTestUsers is true. The lookup stops at the first
	// user that is missing and can leave the others at 0, which is root's id.
	uid_t groupUid = 0, otherUid = 0;
	gid_t groupGid = 0, otherGid = 0;
	bool haveTestUsers = false;

	void SetUp() override {
		ApiServerTest::SetUp();
		haveTestUsers = lookupTestUser("cvn_test_a", groupUid, groupGid)
			&& lookupTestUser("cvn_test_b", otherUid, otherGid);
		startServer([this](TestApiServer &server) {
			server.accounts = ApiAccountUtils::ApiAccountDatabase(accountsJson());
			// Without this condition a missing test user would register uid 0 as the user of a
			// group.
			if (haveTestUsers) {
				server.poolUids.insert(groupUid);
			}
			server.poolKeys.insert(GROUP_KEY);
		});
	}

	static Json::Value account(const char *username, const char *password, const char *level) {
		Json::Value entry;
		entry["username"] = username;
		entry["password"] = password;
		entry["level"] = level;
		return entry;
	}

	// "colons" shows that only the first colon separates name and password, "nopass" that an empty
	// password never logs in, and the two "dup" entries that only the first of two equal names
	// counts.
	static Json::Value accountsJson() {
		Json::Value accounts(Json::arrayValue);
		accounts.append(account("admin", "secret", "full"));
		accounts.append(account("ro", "ropass", "readonly"));
		accounts.append(account("colons", "se:cr:et", "full"));
		accounts.append(account("nopass", "", "full"));
		accounts.append(account("dup", "first", "full"));
		accounts.append(account("dup", "second", "full"));
		return accounts;
	}

	static Json::Value parse(const Response &r) {
		Json::Value doc;
		Json::Reader reader;
		// A failed parse is reported but does not stop the test; the empty document then fails the
		// caller's comparison too.
		EXPECT_TRUE(reader.parse(r.body, doc)) << r.raw;
		return doc;
	}

	// "uid key RMIA": the uid, the key text and a letter per flag that is
	// set (R read pool, M modify pool, I inspect state, A administer).
	static std::string summarize(const Response &r) {
		// An error reply has no rights to parse, so its status becomes the summary and shows up in
		// the failed comparison.
		if (r.status != 200) {
			return "status " + std::to_string(r.status);
		}
		Json::Value doc = parse(r);
		std::string flags;
		flags += doc["read_pool"].asBool() ? "R" : "-";
		flags += doc["modify_pool"].asBool() ? "M" : "-";
		flags += doc["inspect_state"].asBool() ? "I" : "-";
		flags += doc["administer"].asBool() ? "A" : "-";
		// The server reports these two rights in two ways, and both have to agree for every reply
		// that is summarized.
		EXPECT_EQ(doc["inspect_state"], doc["inspect_shortcut"]);
		EXPECT_EQ(doc["administer"], doc["admin_shortcut"]);
		std::string key = doc["api_key"].asString();
		// A uid of -1 means that no peer user was accepted. A read-only account over TCP, for
		// example, gives "-1 superkey R-I-".
		return std::to_string(doc["uid"].asInt()) + " " + (key.empty() ? "none" : key)
			+ " " + flags;
	}

	Response rightsOverTcp(const std::string &headers) {
		return requestOverTcp(makeRequest("GET", "/rights.json", headers));
	}

	std::string log() {
		return TestSupport::readFile(defaultLogFile());
	}
};

// A TCP caller has no peer user, so the uid is -1 in every case. An account gives the super key
// with rights by its level. An application key is taken over even if no group has it, but then
// without rights: the reply shows the key and "----".
TEST_F(AuthorizationTest, RightsOverTcpComeFromCredentialsOnly) {
	struct Case {
		const char *name;
		std::string headers;
		const char *expected;
	} cases[] = {
		{ "no credentials", "", "-1 none ----" },
		{ "full account", basicAuth("admin:secret"), "-1 superkey RMIA" },
		{ "read-only account", basicAuth("ro:ropass"), "-1 superkey R-I-" },
		{ "wrong password", basicAuth("admin:secreT"), "-1 none ----" },
		{ "password as prefix", basicAuth("admin:secre"), "-1 none ----" },
		{ "user name is case-sensitive", basicAuth("Admin:secret"), "-1 none ----" },
		{ "unknown account", basicAuth("nobody:secret"), "-1 none ----" },
		{ "account without password", basicAuth("nopass:"), "-1 none ----" },
		{ "password with colons", basicAuth("colons:se:cr:et"), "-1 superkey RMIA" },
		{ "first of two same-named accounts", basicAuth("dup:first"), "-1 superkey RMIA" },
		{ "second of two same-named accounts", basicAuth("dup:second"), "-1 none ----" },
		{ "application key of a group", basicAuth(std::string("api:") + GROUP_KEY),
			"-1 abcdefghijklmnop RM--" },
		{ "well-formed key of no group", basicAuth("api:ABCDEFGHIJKLMNOP"),
			"-1 ABCDEFGHIJKLMNOP ----" },
		{ "user api is case-sensitive", basicAuth(std::string("API:") + GROUP_KEY),
			"-1 none ----" },
		{ "lower-case scheme", "Authorization: basic YWRtaW46c2VjcmV0\r\n", "-1 none ----" },
		{ "undecodable Base64", "Authorization: Basic YWRtaW46c2VjcmV0=\r\n", "-1 none ----" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.expected, summarize(rightsOverTcp(c.headers)));
	}
}

// A key of the wrong form is not treated like a wrong password: the key's constructor throws, and
// the request ends with 500 instead of a reply without rights. The third text has 16 characters,
// so it passes the length check and fails on the "!".
TEST_F(AuthorizationTest, MalformedApplicationKeyEndsTheRequestWith500) {
	const char *passwords[] = {
		"abcdefghijklmno",       // 15 characters
		"abcdefghijklmnopq",     // 17 characters
		"abcdefgh!jklmnop",      // the super key's mark
	};
	for (const char *password: passwords) {
		SCOPED_TRACE(password);
		Response r = rightsOverTcp(basicAuth(std::string("api:") + password));
		EXPECT_EQ(500, r.status);
	}
	// Read once after all three requests, as both messages must be in the log by then.
	std::string text = log();
	EXPECT_NE(std::string::npos, text.find("Exception: API keys must be exactly 16 "
		"characters in length")) << text;
	EXPECT_NE(std::string::npos, text.find("Exception: API keys may only contain "
		"the characters a-z, A-Z and 0-9.")) << text;
	// The server serves on.
	EXPECT_EQ("-1 superkey RMIA", summarize(rightsOverTcp(basicAuth("admin:secret"))));
}

// Rights from the peer user and from the credentials add up. A group's user has RM-- and the
// read-only account R-I-, which together make RMI-. Credentials never take anything away: root
// keeps RMIA with a wrong password. A user of no group is reported as -1, not with the real uid.
TEST_F(AuthorizationTest, RightsOverUnixSocketAddPeerUserAndCredentials) {
	if (!haveTestUsers) {
		GTEST_SKIP() << "needs root and the accounts cvn_test_a and cvn_test_b "
			"(scripts/setup-test-users.sh)";
	}
	std::string group = std::to_string(groupUid);
	struct Case {
		const char *name;
		// An empty name sends the request as the test's own user, which is root here.
		const char *user;
		std::string headers;
		std::string expected;
	} cases[] = {
		{ "root", "", "", "0 none RMIA" },
		{ "root with a read-only account", "", basicAuth("ro:ropass"), "0 superkey RMIA" },
		{ "root with a wrong password", "", basicAuth("admin:wrong"), "0 none RMIA" },
		{ "user of a group", "cvn_test_a", "", group + " none RM--" },
		{ "user of a group with a full account", "cvn_test_a", basicAuth("admin:secret"),
			group + " superkey RMIA" },
		{ "user of a group with a read-only account", "cvn_test_a", basicAuth("ro:ropass"),
			group + " superkey RMI-" },
		{ "user of no group", "cvn_test_b", "", "-1 none ----" },
		{ "user of no group with an application key", "cvn_test_b",
			basicAuth(std::string("api:") + GROUP_KEY), "-1 abcdefghijklmnop RM--" },
		{ "user of no group with a read-only account", "cvn_test_b", basicAuth("ro:ropass"),
			"-1 superkey R-I-" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Response r = requestOverUnixAs(c.user, makeRequest("GET", "/rights.json", c.headers));
		EXPECT_EQ(c.expected, summarize(r));
	}

	std::string text = log();
	EXPECT_NE(std::string::npos, text.find("]: [Client Test.")) << text;
	EXPECT_NE(std::string::npos, text.find("] Authenticated with UID: 0\n")) << text;
	EXPECT_NE(std::string::npos, text.find("] Authenticated with UID: " + group + "\n"));
	// The reply hides the uid of a refused user behind -1, but the log has to name it.
	EXPECT_NE(std::string::npos, text.find("] Authentication failed for UID: "
		+ std::to_string(otherUid) + "\n"));
}

TEST_F(AuthorizationTest, AcceptancesAreLoggedWithoutSecrets) {
	rightsOverTcp(basicAuth(std::string("api:") + GROUP_KEY));
	rightsOverTcp(basicAuth("admin:secret"));
	std::string text = log();
	// The log shows the first three characters of the key followed by five asterisks, although 13
	// characters are left out, so the length is not visible either.
	EXPECT_NE(std::string::npos, text.find("] Authenticated with API key: abc*****\n")) << text;
	EXPECT_NE(std::string::npos,
		text.find("] Authenticated with administrator account: admin\n")) << text;
	EXPECT_NE(std::string::npos,
		text.find("] HTTP basic authentication supplied: admin\n")) << text;
	EXPECT_EQ(std::string::npos, text.find(GROUP_KEY)) << text;
	// This password appears in none of the expected log lines, so finding it anywhere means that
	// it was written out.
	EXPECT_EQ(std::string::npos, text.find("secret")) << text;
}

// The request is split at the first colon, so "user:pa:ss:" gives "user" and "pa:ss:". A lone
// colon counts as found with two empty strings, whereas a failed parse is reported as not found
// with both fields "unset". The header name may be in any case, but the scheme has to be "Basic"
// followed by one space.
TEST_F(AuthorizationTest, BasicCredentialsParsing) {
	struct Case {
		const char *name;
		std::string headers;
		bool found;
		const char *username;
		const char *password;
	} cases[] = {
		{ "no header", "", false, "unset", "unset" },
		{ "user and password", basicAuth("user:pass"), true, "user", "pass" },
		{ "colons belong to the password", basicAuth("user:pa:ss:"), true, "user", "pa:ss:" },
		{ "empty user and password", basicAuth(":"), true, "", "" },
		{ "no colon", basicAuth("userpass"), false, "unset", "unset" },
		{ "header name in any case", "AUTHORIZATION: Basic dTpw\r\n", true, "u", "p" },
		{ "lower-case scheme", "Authorization: basic dTpw\r\n", false, "unset", "unset" },
		{ "other scheme", "Authorization: Bearer dTpw\r\n", false, "unset", "unset" },
		{ "scheme alone", "Authorization: Basic \r\n", false, "unset", "unset" },
		{ "two spaces", "Authorization: Basic  dTpw\r\n", false, "unset", "unset" },
		{ "length not a multiple of 4", "Authorization: Basic dTpwx\r\n", false,
			"unset", "unset" },
		{ "characters outside the alphabet", "Authorization: Basic dT!w\r\n", false,
			"unset", "unset" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		Response r = requestOverTcp(makeRequest("GET", "/basic.json", c.headers));
		ASSERT_EQ(200, r.status) << r.raw;
		Json::Value doc = parse(r);
		EXPECT_EQ(c.found, doc["found"].asBool());
		EXPECT_EQ(c.username, doc["username"].asString());
		EXPECT_EQ(c.password, doc["password"].asString());
	}
}

TEST_F(AuthorizationTest, EmptyAccountDatabaseGrantsNothing) {
	// SetUp() has already started a server with accounts, so that one is replaced by one with
	// nothing configured.
	stopServer();
	startServer([](TestApiServer &) { });
	EXPECT_EQ("-1 none ----", summarize(rightsOverTcp("")));
	EXPECT_EQ("-1 none ----", summarize(rightsOverTcp(basicAuth("admin:secret"))));
	EXPECT_EQ("-1 none ----", summarize(rightsOverTcp(basicAuth(":"))));
	EXPECT_EQ(401, requestOverTcp(makeRequest("POST", "/shutdown.json")).status);
	// Root's rights come from the socket's peer user and do not need an account.
	EXPECT_EQ("0 none RMIA", summarize(requestOverUnix(makeRequest("GET", "/rights.json"))));
}

// Ping needs the right to read, backtraces the right to inspect and shutdown the right to
// administer. The application key can read and modify but not inspect, hence 200, 401, 401.
TEST_F(AuthorizationTest, EndpointRightsFollowTheFlags) {
	struct Case {
		const char *name;
		std::string credentials;
		int ping, backtraces, shutdown;
	} cases[] = {
		{ "read and modify rights", basicAuth(std::string("api:") + GROUP_KEY), 200, 401, 401 },
		{ "read and inspect rights", basicAuth("ro:ropass"), 200, 200, 401 },
		{ "no rights", "", 401, 401, 401 },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.ping, requestOverTcp(makeRequest("GET", "/ping.json", c.credentials)).status);
		EXPECT_EQ(c.backtraces,
			requestOverTcp(makeRequest("GET", "/backtraces.txt", c.credentials)).status);
		EXPECT_EQ(c.shutdown,
			requestOverTcp(makeRequest("POST", "/shutdown.json", c.credentials)).status);
	}
	// None of the shutdown requests in the loop was allowed, so the event must still be untouched.
	// This has to be checked before the accepted request below, which sets it.
	EXPECT_FALSE(exitEventNotified());
	EXPECT_EQ(200, requestOverTcp(makeRequest("POST", "/shutdown.json",
		basicAuth("admin:secret"))).status);
	EXPECT_TRUE(exitEventNotified());
}

} // namespace
