// The request controller's configuration schemas: defaults, benchmark
// modes, validators and the single-application keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <WrapperRegistry/Registry.h>
#include "Core/Controller/BenchmarkMode.h"
#include "Core/Controller/ControllerSchema.h"
#include "Core/Controller/SingleAppModeSchema.h"
#include "../Config/ConfigTestSupport.h"

using namespace Core;
using namespace std;

namespace {

// The rendered messages of an update of a fresh store, or "ok".
vector<string>
updateMessages(const ConfigKit::Schema &schema, const Json::Value &updates,
	ConfigKit::Store *result = nullptr)
{
	// The store starts without values; what is wrong with the updates, missing required keys
	// included, is collected by update() in errors.
	ConfigKit::Store store(schema);
	vector<ConfigKit::Error> errors;
	vector<string> messages;
	if (store.update(updates, errors)) {
		messages.push_back("ok");
	}
	// Also runs after a successful update, so errors reported along with success would show up
	// next to ok.
	for (const ConfigKit::Error &error : errors) {
		messages.push_back(error.getMessage());
	}
	// The caller gets the store even when the update failed, so tests assert on the messages
	// before they read it.
	if (result != nullptr) {
		result->swap(store);
	}
	return messages;
}

// The keys a controller's store cannot do without.
Json::Value
requiredControllerKeys(const string &extra = "{}") {
	// The extra keys are parsed first and the required ones written over them, so a thread_number
	// in extra would end up as 1.
	Json::Value doc = parseJson(extra);
	doc["thread_number"] = 1;
	doc["default_server_name"] = "localhost";
	doc["default_server_port"] = 80;
	return doc;
}

// Gives a schema a finalized registry to look application types up in. The registry is a fixture
// member, so it outlives the schemas, which are locals of the test bodies.
struct RegistryFixture: public testing::Test {
	WrapperRegistry::Registry registry;

	RegistryFixture() {
		registry.finalize();
	}
};

} // namespace


TEST(ControllerSchemaTest, Defaults) {
	ControllerSchema schema;
	ConfigKit::Store store(schema);
	ASSERT_EQ(vector<string>({ "ok" }), updateMessages(schema, requiredControllerKeys(), &store));

	// Json::Value equality compares types too, so the default must be held as an unsigned number:
	// 134217728 is 128 MiB.
	EXPECT_EQ(Json::Value(134217728u), store["response_buffer_high_watermark"]);
	EXPECT_EQ(Json::Value(1073741824u), store["max_request_body_buffer_size"]);
	// The signed type matters because the default is -1, which an unsigned value could not hold.
	EXPECT_EQ(Json::intValue, store["default_force_max_concurrent_requests_per_process"].type());
	EXPECT_EQ(-1, store["default_force_max_concurrent_requests_per_process"].asInt());
	EXPECT_EQ("SameSite=Lax; Secure;", store["default_sticky_sessions_cookie_attributes"].asString());
	EXPECT_EQ("auto", store["default_friendly_error_pages"].asString());
	EXPECT_EQ("Halvern_Corvane/6.1.0", store["server_software"].asString());
	EXPECT_EQ("standalone", store["integration_mode"].asString());
	EXPECT_EQ("nobody", store["default_user"].asString());
	EXPECT_EQ("_corvane_route", store["default_sticky_sessions_cookie_name"].asString());
	EXPECT_TRUE(store["multi_app"].asBool());
	// Null reads as an empty string, which parses to BM_NONE, so an unset key needs no case of its
	// own.
	EXPECT_TRUE(store["benchmark_mode"].isNull());
	EXPECT_EQ(BM_NONE, parseControllerBenchmarkMode(store["benchmark_mode"].asString()));
	EXPECT_TRUE(store["default_meteor_app_settings"].isNull());
	EXPECT_EQ("", store["default_custom_error_page"].asString());
}

TEST(ControllerSchemaTest, RequiredKeys) {
	ControllerSchema schema;
	vector<string> messages = updateMessages(schema, Json::Value(Json::objectValue));
	// Sorted so that the test does not depend on the order of the checks.
	sort(messages.begin(), messages.end());
	EXPECT_EQ(vector<string>({
		"'default_server_name' is required",
		"'default_server_port' is required",
		"'thread_number' is required" }), messages);
}

TEST(ControllerSchemaTest, BenchmarkModes) {
	// Only exact names match: an empty text means no benchmark, while the word none, other letter
	// case and a trailing blank are unknown.
	struct Case {
		const char *text;
		ControllerBenchmarkMode mode;
	} cases[] = {
		{ "", BM_NONE },
		{ "after_accept", BM_AFTER_ACCEPT },
		{ "before_checkout", BM_BEFORE_CHECKOUT },
		{ "after_checkout", BM_AFTER_CHECKOUT },
		{ "response_begin", BM_RESPONSE_BEGIN },
		{ "AFTER_ACCEPT", BM_UNKNOWN },
		{ "after_accept ", BM_UNKNOWN },
		{ "none", BM_UNKNOWN },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.mode, parseControllerBenchmarkMode(c.text)) << c.text;
	}
}

TEST(ControllerSchemaTest, Validators) {
	ControllerSchema schema;
	// All messages of a case are compared in order, so two bad keys must yield both errors,
	// benchmark_mode first.
	struct Case {
		const char *name;
		const char *updates;
		vector<string> messages;
	} cases[] = {
		{ "known benchmark mode", "{\"benchmark_mode\": \"response_begin\"}", { "ok" } },
		{ "benchmark mode is case-sensitive", "{\"benchmark_mode\": \"AFTER_ACCEPT\"}",
			{ "'benchmark_mode' is not set to a valid value" } },
		{ "nginx integration", "{\"integration_mode\": \"nginx\"}", { "ok" } },
		{ "unknown integration", "{\"integration_mode\": \"lighttpd\"}",
			{ "'integration_mode' may only be one of 'apache', 'nginx', 'standalone'" } },
		{ "both at once", "{\"benchmark_mode\": \"x\", \"integration_mode\": \"x\"}",
			{ "'benchmark_mode' is not set to a valid value",
			  "'integration_mode' may only be one of 'apache', 'nginx', 'standalone'" } },
	};
	for (const Case &c : cases) {
		// The required keys are merged in, so that a message can only come from the keys under
		// test.
		EXPECT_EQ(c.messages, updateMessages(schema, requiredControllerKeys(c.updates))) << c.name;
	}
}

TEST(ControllerSchemaTest, DefaultGroupIsTheDefaultUsersPrimaryGroup) {
	ControllerSchema schema;
	ConfigKit::Store store(schema);
	ASSERT_EQ(vector<string>({ "ok" }),
		updateMessages(schema, requiredControllerKeys("{\"default_user\": \"root\"}"), &store));
	// No group was given, so it is looked up from the user; the value expects a system where
	// root's primary group is called root.
	EXPECT_EQ("root", store["default_group"].asString());

	ConfigKit::Store explicitGroup(schema);
	ASSERT_EQ(vector<string>({ "ok" }), updateMessages(schema, requiredControllerKeys(
		"{\"default_user\": \"root\", \"default_group\": \"staff\"}"), &explicitGroup));
	EXPECT_EQ("staff", explicitGroup["default_group"].asString());
}

TEST(ControllerSchemaTest, UnknownDefaultUserWithoutGroupFails) {
	ControllerSchema schema;
	try {
		// The default group needs the user's account, so an unknown user already fails while the
		// store is built.
		ConfigKit::Store store(schema, requiredControllerKeys("{\"default_user\": \"no-such-user-xq\"}"));
		ADD_FAILURE() << "store built; default_group = " << store["default_group"];
	} catch (const ConfigurationException &e) {
		EXPECT_STREQ("The user that CorvaneDefaultUser refers to, 'no-such-user-xq', does not exist.",
			e.what());
	}
}

typedef RegistryFixture ControllerSingleAppModeSchemaTest;

TEST_F(ControllerSingleAppModeSchemaTest, Validators) {
	ControllerSingleAppModeSchema schema(&registry);
	// The list leaves out aliases: rack is accepted below but is not named here.
	const string invalidType = "'app_type' is set to 'cobol', which is not a valid application "
		"type. Supported app types are: python ruby nodejs meteor";
	struct Case {
		const char *name;
		const char *updates;
		vector<string> messages;
	} cases[] = {
		{ "nothing set: only the first message", "{}",
			{ "Either 'app_type' or 'app_start_command' must be set" } },
		{ "type without startup file", "{\"app_type\": \"ruby\"}",
			{ "If 'app_type' is set, then 'startup_file' must also be set" } },
		{ "type with startup file", "{\"app_type\": \"ruby\", \"startup_file\": \"config.ru\"}",
			{ "ok" } },
		{ "alias of a language", "{\"app_type\": \"rack\", \"startup_file\": \"config.ru\"}",
			{ "ok" } },
		{ "start command alone", "{\"app_start_command\": \"./run\"}", { "ok" } },
		{ "unknown type lists the languages",
			"{\"app_type\": \"cobol\", \"startup_file\": \"x\"}", { invalidType } },
		{ "type names are case-sensitive", "{\"app_type\": \"Ruby\", \"startup_file\": \"x\"}",
			{ "'app_type' is set to 'Ruby', which is not a valid application type. "
				"Supported app types are: python ruby nodejs meteor" } },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.messages, updateMessages(schema, parseJson(c.updates))) << c.name;
	}
}

TEST_F(ControllerSingleAppModeSchemaTest, WithoutRegistryTypesAreNotChecked) {
	// startup_file is still given, so that the rule pairing it with app_type is met.
	ControllerSingleAppModeSchema schema(nullptr);
	EXPECT_EQ(vector<string>({ "ok" }),
		updateMessages(schema, parseJson("{\"app_type\": \"cobol\", \"startup_file\": \"x\"}")));
}

TEST_F(ControllerSingleAppModeSchemaTest, PathsBecomeAbsolute) {
	ControllerSingleAppModeSchema schema(&registry);
	ConfigKit::Store store(schema);
	ASSERT_EQ(vector<string>({ "ok" }), updateMessages(schema, parseJson(
		"{\"app_root\": \"site/./public/..\", \"app_type\": \"nodejs\", \"startup_file\": \"app.js\"}"),
		&store));
	// The dot is dropped and public/.. cancels out, so site/./public/.. ends as site under the
	// current directory. The test creates none of these directories, so the result must not depend
	// on their existence.
	EXPECT_EQ(currentDir() + "/site", store["app_root"].asString());
	// Resolved against the current directory, not app_root: app.js does not land under site.
	EXPECT_EQ(currentDir() + "/app.js", store["startup_file"].asString());

	ConfigKit::Store defaulted(schema);
	ASSERT_EQ(vector<string>({ "ok" }),
		updateMessages(schema, parseJson("{\"app_start_command\": \"x\"}"), &defaulted));
	EXPECT_EQ(currentDir(), defaulted["app_root"].asString());
	// An unset startup_file stays null instead of turning into the current directory.
	EXPECT_TRUE(defaulted["startup_file"].isNull());
}
