// The administration panel's JSON: the configuration form of each setting
// as one table, environment variables masked, the group filter, and the
// properties of a group that runs as a test user.
#include "ReportsFixture.h"

#include <functional>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <StrIntTools/Base64.h>

using namespace std;
using namespace ReportsTests;

namespace {

// Checks the JSON that the pool builds for the administration panel: the configuration of each
// group and its properties. Each row of the configuration table changes the options of one group,
// creates that group, filters the report down to it and compares a single member. Values are
// compared as text without indentation, and since jsoncpp keeps object members sorted by name, the
// expected strings must list them in that order, such as "source" before "value".
string
compact(const Json::Value &value) {
	Json::StreamWriterBuilder builder;
	builder["indentation"] = "";
	return Json::writeString(builder, value);
}

// The name is also the name of the group that the row creates. All rows share one pool, so each
// needs a name of its own to get its own group.
struct ConfigCase {
	const char *name;
	function<void (Options &)> setup;
	const char *member;
	const char *expected;
};

// The argument is JSON text given as a string literal, because the pieces are joined at compile
// time. EPHEMERAL("3") gives {"source":{"type":"ephemeral"},"value":3}; a JSON string needs its
// own escaped quotes inside the literal.
#define EPHEMERAL(value) "{\"source\":{\"type\":\"ephemeral\"},\"value\":" value "}"
#define DEFAULT(value) "{\"source\":{\"type\":\"default\"},\"value\":" value "}"

// Where both entries appear, the group's value comes before the default. A value equal to its
// default normally leaves the default alone: one minimum process gives one entry, three give two.
// Empty values differ by setting: an empty startup file gives an empty list, an empty environment
// an entry with an empty string. The start timeout is set in milliseconds but reported in seconds,
// so 1500 becomes 1.5.
const ConfigCase CONFIG_CASES[] = {
	// Unsigned 500 against a signed default: never equal.
	{ "lve_min_uid_default", [](Options &) { }, "lve_min_uid",
		"[" EPHEMERAL("500") "," DEFAULT("500") "]" },
	{ "min_processes_default", [](Options &) { }, "min_processes", "[" DEFAULT("1") "]" },
	{ "min_processes_3", [](Options &o) { o.minProcesses = 3; }, "min_processes",
		"[" EPHEMERAL("3") "," DEFAULT("1") "]" },
	{ "empty_startup_file", [](Options &) { }, "startup_file", "[]" },
	{ "startup_file", [](Options &o) { o.startupFile = "app.py"; }, "startup_file",
		"[" EPHEMERAL("\"app.py\"") "]" },
	{ "empty_environment", [](Options &o) { o.environment = ""; }, "environment",
		"[" EPHEMERAL("\"\"") "]" },
	{ "start_command_tabs", [](Options &o) { o.appStartCommand = "run\tthe\tapp"; },
		"start_command", "[" EPHEMERAL("\"run the app\"") "]" },
	{ "enabled", [](Options &) { }, "enabled", "[" EPHEMERAL("true") "," DEFAULT("false") "]" },
	{ "user_switching_no_default", [](Options &) { }, "user_switching", "[" EPHEMERAL("true") "]" },
	{ "unset_preloader_idle_time", [](Options &) { }, "max_preloader_idle_time",
		"[" DEFAULT("300") "]" },
	{ "preloader_idle_time", [](Options &o) { o.maxPreloaderIdleTime = 20; },
		"max_preloader_idle_time", "[" EPHEMERAL("20") "," DEFAULT("300") "]" },
	{ "start_timeout_seconds", [](Options &o) { o.startTimeout = 1500; }, "start_timeout",
		"[" EPHEMERAL("1.5") "," DEFAULT("90.0") "]" },
	{ "user_defaults_to_default_user", [](Options &) { }, "user",
		"[" EPHEMERAL("\"\"") "," DEFAULT("\"nobody\"") "]" },
	{ "python_default", [](Options &) { }, "python", "[" DEFAULT("\"python\"") "]" },
	{ "force_concurrency", [](Options &o) { o.forceMaxConcurrentRequestsPerProcess = 4; },
		"force_max_concurrent_requests_per_process", "[" EPHEMERAL("4") "," DEFAULT("-1") "]" },
	{ "no_environment_variables", [](Options &) { }, "environment_variables",
		"[" DEFAULT("{}") "]" },
	{ "environment_variables_masked",
		[](Options &o) { o.environmentVariables = "QQAxAEIAMgA="; /* A 1 B 2 */ },
		"environment_variables",
		"[" EPHEMERAL("{\"A\":\"[FILTERED]\",\"B\":\"[FILTERED]\"}") "," DEFAULT("{}") "]" },
	// A name without a value is dropped.
	{ "environment_variables_odd", [](Options &o) { o.environmentVariables = "QQAxAEIA"; },
		"environment_variables", "[" EPHEMERAL("{\"A\":\"[FILTERED]\"}") "," DEFAULT("{}") "]" },
};

class JsonReportTest: public ReportsTest {
protected:
	Json::Value configOf(const char *name, const Options &o) {
		pool->findOrCreateGroup(o);
		Pool::ToJsonOptions options;
		options.apiKey = ApiKey::makeSuper();
		options.hasGroupFilter = true;
		options.groupFilter.insert(name, true);
		Json::Value result = pool->inspectConfigInAdminPanelFormat(options);
		// An EXPECT and not an ASSERT, since gtest's fatal assertions can't be used in a function
		// that returns a value.
		EXPECT_EQ(1u, result.size());
		return result[name];
	}
};

} // namespace

TEST_F(JsonReportTest, ConfigurationForms) {
	for (const ConfigCase &c: CONFIG_CASES) {
		SCOPED_TRACE(c.name);
		Options o = options(c.name);
		c.setup(o);
		// A member missing from the report reads as null and compacts to "null", which no row
		// expects, so a dropped setting fails here too.
		EXPECT_EQ(c.expected, compact(configOf(c.name, o)[c.member]));
	}
	// Confirms what the masked row's base64 holds: names and values, each ended by a NUL byte. The
	// length is passed because the text would otherwise end at the first NUL, and the literal is
	// split because "\01" would be read as one octal escape.
	EXPECT_EQ(string("A\0" "1\0" "B\0" "2\0", 8), modp::b64_decode(string("QQAxAEIAMgA=")));
}

TEST_F(JsonReportTest, UndecodableEnvironmentVariablesAreLeftOutWithAWarning) {
	Options o = options("broken");
	o.minProcesses = 0;
	// The asterisk is outside the base64 alphabet, so decoding fails. Only this member may go
	// missing; app_root shows that the rest of the configuration is still reported.
	o.environmentVariables = "not*base64";
	Json::Value config = configOf("broken", o);
	EXPECT_FALSE(config.isMember("environment_variables"));
	EXPECT_TRUE(config.isMember("app_root"));
	EXPECT_TRUE(logContains("Unable to decode environment variable data"));
}

TEST_F(JsonReportTest, TheGroupFilterPicksGroups) {
	for (const char *name: { "alpha", "beta", "gamma" }) {
		pool->findOrCreateGroup(quietOptions(name));
	}
	Pool::ToJsonOptions options;
	options.apiKey = ApiKey::makeSuper();
	EXPECT_EQ(3u, pool->inspectConfigInAdminPanelFormat(options).size());
	options.hasGroupFilter = true;
	options.groupFilter.insert("beta", true);
	// A filter name that matches no group is passed over: it causes no error and adds no member.
	options.groupFilter.insert("nonexistent", true);
	Json::Value config = pool->inspectConfigInAdminPanelFormat(options);
	EXPECT_EQ(vector<string>({ "beta" }), config.getMemberNames());
	Json::Value properties = pool->inspectPropertiesInAdminPanelFormat(options);
	EXPECT_EQ(vector<string>({ "beta" }), properties.getMemberNames());
}

TEST_F(JsonReportTest, PropertiesOfAGroupRunAsATestUser) {
	struct passwd *user = getpwnam("cvn_test_a");
	if (geteuid() != 0 || user == nullptr) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	struct group *group = getgrgid(user->pw_gid);
	ASSERT_NE(nullptr, group);
	Options o = options("asUser");
	o.minProcesses = 0;
	o.appType = "wsgi";
	o.user = "cvn_test_a";
	pool->findOrCreateGroup(o);
	Pool::ToJsonOptions options;
	options.apiKey = ApiKey::makeSuper();
	Json::Value properties = pool->inspectPropertiesInAdminPanelFormat(options)["asUser"];

	Json::Value expected;
	expected["path"] = appRoot;
	expected["startup_file"] = appRoot + "/corvane_wsgi.py";
	// Computed from the same options instead of written out, since it depends on the kit's
	// resource locator and registry.
	expected["start_command"] = o.getStartCommand(kit.resourceLocator, kit.registry);
	expected["type"] = "python";
	expected["user"]["username"] = "cvn_test_a";
	expected["user"]["uid"] = (int) user->pw_uid;
	expected["group"]["groupname"] = group->gr_name;
	expected["group"]["gid"] = (int) user->pw_gid;
	// Comparing the whole object also catches a member that is missing or unexpected, not just a
	// wrong value.
	EXPECT_EQ(compact(expected), compact(properties));
	EXPECT_TRUE(properties["user"]["uid"].isInt());
}
