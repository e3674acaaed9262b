// What each caller reads in each report: the whole output is searched for
// every group's API key, every socket address and every environment value.
// Keys and addresses are for callers with full rights only (the text
// report's URL line aside, which shows the address to anyone who sees the
// group); environment values are for nobody. Two groups of test-spawner
// processes with "http" sockets, one per test user.
#include "ReportsFixture.h"

#include <pwd.h>
#include <unistd.h>

#include <Exceptions.h>
#include <PoolTestSupport.h>
#include <StrIntTools/Base64.h>

using namespace std;
using namespace ReportsTests;

namespace {

// Spawns one group for each of two test users, renders four reports for five kinds of caller, and
// searches the text for the recorded secrets. spawnGroups has to run first: it fills groupA and
// groupB, which the app-key caller's authentication and the checks read. The checks demand
// presence as well as absence, so a report that hid everything would fail too. Further tests cover
// callers that match no group, who get a SecurityException, and a group filter that must not widen
// what an app key shows.
enum Caller {
	FULL_RIGHTS,
	READ_ONLY_SUPER_KEY,
	CORE_STATE_DUMP,
	OWN_APP_KEY,
	PERMITTED_UID
};

struct CallerCase {
	const char *name;
	Caller caller;
	// Whether group keys are expected in the text and XML reports, and socket addresses in the
	// XML.
	bool seesSecrets;
	// Group A is expected for every caller in the table, so only group B needs a flag.
	bool seesGroupB;
};

const CallerCase CALLERS[] = {
	{ "full rights", FULL_RIGHTS, true, true },
	{ "read-only with the super key", READ_ONLY_SUPER_KEY, false, true },
	{ "the core's state dump", CORE_STATE_DUMP, false, true },
	{ "group A's own key", OWN_APP_KEY, false, false },
	{ "the uid group A runs as", PERMITTED_UID, false, false }
};

enum Report {
	TEXT_VERBOSE,
	XML_WITH_SECRETS,
	JSON_CONFIG,
	JSON_PROPERTIES
};

// Indexed by the Report value, so the order must follow that enum.
const char *const REPORT_NAMES[] = { "text", "XML", "JSON configuration", "JSON properties" };

struct GroupSecrets {
	string name;
	string key;
	string address;
	string environmentValue;
	string environmentName;
};

class SecretsTest: public ReportsTest {
protected:
	unique_ptr<TestSupport::PoolTestContext> poolContext;
	GroupSecrets groupA, groupB;

	// The protocol is set before anything is spawned, so that the processes get "http" sockets.
	// The pool receives a raw pointer into poolContext, which therefore has to stay alive as long
	// as the pool is in use.
	void SetUp() override {
		poolContext.reset(new TestSupport::PoolTestContext());
		poolContext->factory->protocol = "http";
		pool = make_shared<Pool>(poolContext->context.get());
		pool->initDebugging();
	}

	bool haveTestUsers() {
		return geteuid() == 0 && getpwnam("cvn_test_a") != nullptr
			&& getpwnam("cvn_test_b") != nullptr;
	}

	void spawnGroup(GroupSecrets &secrets, const char *name, const char *user,
		const char *variable, const char *value)
	{
		Options o = options(name);
		o.user = user;
		// The name and the value each end in a NUL byte: API_TOKEN with tokenbeta42 makes 9 + 1 +
		// 11 + 1 = 22 bytes. The encoder is given the size because the data contains NULs.
		string env = string(variable) + '\0' + value + '\0';
		string encoded = modp::b64_encode(env.data(), env.size());
		o.environmentVariables = encoded;
		Checkout &checkout = getSession(o);
		secrets.name = name;
		// The address is reached through the session's socket, so it is copied into a string
		// before the checkout is released.
		secrets.address = static_cast<Session *>(checkout.session().get())
			->getSocket()->address.toString();
		checkout.release();
		ASSERT_TRUE(settled(name, 1));
		// The group is looked up under the pool lock, and its key is copied out for use after the
		// lock is gone.
		PoolLock l(pool->syncher);
		secrets.key = pool->getGroup(name)->getApiKey().toStaticString().toString();
		secrets.environmentValue = value;
		secrets.environmentName = variable;
	}

	void spawnGroups() {
		spawnGroup(groupA, "alpha-app", "cvn_test_a", "DATABASE_PASSWORD", "hunter2alpha");
		spawnGroup(groupB, "beta-app", "cvn_test_b", "API_TOKEN", "tokenbeta42");
	}

	Pool::AuthenticationOptions authentication(Caller caller) {
		Pool::AuthenticationOptions result;
		switch (caller) {
		case FULL_RIGHTS:
			result.apiKey = ApiKey::makeSuper();
			result.maySeeSecrets = true;
			break;
		case READ_ONLY_SUPER_KEY:
			// The same key as for full rights, but without maySeeSecrets: seeing every group and
			// reading secrets are separate rights.
			result.apiKey = ApiKey::makeSuper();
			break;
		case CORE_STATE_DUMP:
			result = Pool::InspectOptions::makeAuthorized();
			break;
		case OWN_APP_KEY:
			result.apiKey = ApiKey(groupA.key);
			break;
		case PERMITTED_UID:
			result.uid = getpwnam("cvn_test_a")->pw_uid;
			break;
		}
		return result;
	}

	string report(Report kind, const Pool::AuthenticationOptions &auth,
		const char *groupFilter = nullptr)
	{
		switch (kind) {
		case TEXT_VERBOSE: {
			Pool::InspectOptions options;
			// Assigns only the base part, so one set of caller rights serves all three option
			// types and the report's own settings stay untouched.
			static_cast<Pool::AuthenticationOptions &>(options) = auth;
			options.verbose = true;
			return pool->inspect(options);
		}
		case XML_WITH_SECRETS: {
			Pool::ToXmlOptions options;
			static_cast<Pool::AuthenticationOptions &>(options) = auth;
			// Secrets are requested for every caller, so where they are absent it is the caller's
			// rights that withheld them, not a missing request.
			options.secrets = true;
			return pool->toXml(options);
		}
		// Both JSON reports come through here. The group filter is applied only in this branch;
		// the text and XML reports ignore the argument.
		default: {
			Pool::ToJsonOptions options;
			static_cast<Pool::AuthenticationOptions &>(options) = auth;
			options.secrets = true;
			if (groupFilter != nullptr) {
				options.hasGroupFilter = true;
				options.groupFilter.insert(groupFilter, true);
			}
			Json::Value json = kind == JSON_CONFIG
				? pool->inspectConfigInAdminPanelFormat(options)
				: pool->inspectPropertiesInAdminPanelFormat(options);
			return json.toStyledString();
		}
		}
	}

	static bool contains(const string &text, const string &part) {
		return text.find(part) != string::npos;
	}

	void checkGroup(const string &text, Report kind, const GroupSecrets &group,
		bool visible, bool seesSecrets)
	{
		SCOPED_TRACE(group.name);
		// The three forms are a quoted JSON name, a heading in the text report and the content of
		// an XML element. The delimiters keep a name inside longer text from counting as the group
		// being listed.
		EXPECT_EQ(visible, contains(text, "\"" + group.name + "\"")
			|| contains(text, group.name + ":\n") || contains(text, ">" + group.name + "<"));
		// The JSON reports must not contain the key even for a caller with full rights.
		bool keyShown = visible && seesSecrets && kind != JSON_CONFIG && kind != JSON_PROPERTIES;
		EXPECT_EQ(keyShown, contains(text, group.key));
		// Visibility is part of the condition, so group B's address must be absent for a caller
		// limited to group A, even in the text report.
		bool addressShown = visible && ((kind == TEXT_VERBOSE)
			|| (kind == XML_WITH_SECRETS && seesSecrets));
		EXPECT_EQ(addressShown, contains(text, group.address));
		EXPECT_FALSE(contains(text, group.environmentValue));
		// Variable names, unlike their values, appear in the JSON configuration for anyone who
		// sees the group, with or without the right to secrets.
		EXPECT_EQ(visible && kind == JSON_CONFIG, contains(text, group.environmentName));
		if (kind == TEXT_VERBOSE && visible) {
			EXPECT_TRUE(contains(text, "    URL     : http://" + group.address + "\n"));
			EXPECT_TRUE(contains(text, "    Password: "
				+ (seesSecrets ? group.key : string("[FILTERED]")) + "\n"));
		}
	}
};

} // namespace

TEST_F(SecretsTest, EachCallerReadsOnlyWhatItMay) {
	if (!haveTestUsers()) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	spawnGroups();
	for (const CallerCase &caller: CALLERS) {
		for (Report kind: { TEXT_VERBOSE, XML_WITH_SECRETS, JSON_CONFIG, JSON_PROPERTIES }) {
			SCOPED_TRACE(string(caller.name) + ", " + REPORT_NAMES[kind]);
			string text = report(kind, authentication(caller.caller));
			checkGroup(text, kind, groupA, true, caller.seesSecrets);
			checkGroup(text, kind, groupB, caller.seesGroupB, caller.seesSecrets);
			// The totals count the groups the caller may not see too.
			if (kind == TEXT_VERBOSE) {
				EXPECT_TRUE(contains(text, "App groups    : 2\nProcesses     : 2\n"));
			} else if (kind == XML_WITH_SECRETS) {
				EXPECT_TRUE(contains(text, "<group_count>2</group_count><process_count>2<"));
			}
			if (kind == XML_WITH_SECRETS && !caller.seesSecrets) {
				// The elements themselves must be gone, not just emptied or masked, although the
				// report was asked for secrets.
				for (const char *element: { "<get_wait_list>", "<secret>", "<api_key>",
					"<sockets>" })
				{
					EXPECT_FALSE(contains(text, element)) << element;
				}
			}
		}
	}
}

TEST_F(SecretsTest, UnauthorisedCallersGetNoReport) {
	if (!haveTestUsers()) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	spawnGroups();
	Pool::AuthenticationOptions otherUid;
	otherUid.uid = getpwnam("nobody") != nullptr ? getpwnam("nobody")->pw_uid : 65534;
	Pool::AuthenticationOptions unknownKey;
	unknownKey.apiKey = ApiKey("abcdefghijklmnop");
	// Has neither a key nor a uid: maySeeSecrets alone must not open any report.
	Pool::AuthenticationOptions nobody;
	nobody.maySeeSecrets = true;
	for (const Pool::AuthenticationOptions &auth: { otherUid, unknownKey, nobody }) {
		for (Report kind: { TEXT_VERBOSE, XML_WITH_SECRETS, JSON_CONFIG, JSON_PROPERTIES }) {
			SCOPED_TRACE(REPORT_NAMES[kind]);
			try {
				report(kind, auth);
				// ADD_FAILURE does not leave the test, so the remaining reports and callers are
				// still tried.
				ADD_FAILURE() << "no exception";
			} catch (const SecurityException &e) {
				EXPECT_STREQ("Operation unauthorized", e.what());
			}
		}
	}
}

TEST_F(SecretsTest, AnAppKeyCallerFiltersWithinItsOwnGroups) {
	if (!haveTestUsers()) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	spawnGroups();
	Pool::AuthenticationOptions auth = authentication(OWN_APP_KEY);
	Json::Value filtered;
	Json::Reader().parse(report(JSON_CONFIG, auth, "alpha-app"), filtered);
	EXPECT_EQ(vector<string>({ "alpha-app" }), filtered.getMemberNames());
	// Naming another group in the filter does not show it.
	Json::Reader().parse(report(JSON_CONFIG, auth, "beta-app"), filtered);
	// The key itself is valid, so the call succeeds with an empty object instead of throwing as it
	// does for an unknown key.
	EXPECT_TRUE(filtered.getMemberNames().empty());
}
