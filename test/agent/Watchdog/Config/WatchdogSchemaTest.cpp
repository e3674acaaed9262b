// The watchdog's configuration schema: the core's keys under the watchdog's
// names, the API server's keys, the watchdog's own keys with their defaults,
// checks and normalized paths, and what each component container receives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ConfigKit/ConfigKit.h>
#include <Utils.h>
#include <WrapperRegistry/Registry.h>
#include "Watchdog/ApiServerSchema.h"
#include "Watchdog/WatchdogSchema.h"
#include "../../Core/Config/ConfigTestSupport.h"

using namespace std;

namespace {

// Whole message expected when 'multi_app' is set, for the '-' row and the empty-password row
// alike. It is compared in full, so a further error joined to it would fail the row.
const char REFUSED_PASSWORD[] = "If 'multi_app' is set, then"
	" 'controller_secure_headers_password' may not be empty or '-'";

// The member order matters: members are destroyed in reverse, so the store goes before the schema
// it was made from, and the schema before the registry it points to.
struct WatchdogSchemaTest: public testing::Test {
	WrapperRegistry::Registry registry;
	unique_ptr<Watchdog::Schema> schema;
	ConfigKit::Store store;

	WatchdogSchemaTest() {
		registry.finalize();
		// The schema is held by pointer so that it can be built here, after finalize(), and not
		// with the other members before the constructor body runs.
		schema.reset(new Watchdog::Schema(&registry));
	}

	// "" on success, else the errors joined; the store keeps the result.
	string update(const string &updates) {
		Json::Value doc = parseJson(updates);
		// Set for each document, so that the tests need not name the root. A root given in
		// `updates` would be overwritten.
		doc["corvane_root"] = "/opt/corvane";
		// Starting from a fresh store keeps one document's keys from leaking into the next. An
		// update to the same store keeps earlier values, as DefaultPasswordIsRandomStableAndSecret
		// relies on.
		ConfigKit::Store fresh(*schema);
		vector<ConfigKit::Error> errors;
		fresh.update(doc, errors);
		// The swap happens after a failed update too, so look at the store only when the returned
		// string is empty.
		store.swap(fresh);
		return ConfigKit::toString(errors);
	}
};

string
atMost3(const string &key) {
	// For "user" this gives "'user' may contain at most 3 items".
	return "'" + key + "' may contain at most 3 items";
}

// One configuration and its outcome. When `errors` is not empty, `effective` is not looked at.
struct Row {
	const char *name;
	// JSON text of an object. It needs no 'corvane_root', which update() adds.
	string document;
	// Either errors, or members that the effective values must hold.
	string errors;
	// JSON object with a subset of the effective values. Keys it leaves out are not compared, so
	// "{}" only checks that the document is accepted.
	string effective;
};

} // namespace


// Table of documents run through update(). To add a case, add a row with either the full error
// text or the members worth checking.
TEST_F(WatchdogSchemaTest, ConfigurationsToEffectiveValuesOrErrors) {
	// Both sides of the limit: three addresses are the longest list accepted, four the shortest
	// refused.
	const string three = "[\"unix:/a\", \"unix:/b\", \"tcp://127.0.0.1:1\"]";
	const string four = "[\"unix:/a\", \"unix:/b\", \"unix:/c\", \"tcp://127.0.0.1:1\"]";
	// Read at run time, so the expected paths hold wherever the tests are started. "tmp//x/../y"
	// becomes cwd + "/tmp/y": the double slash collapses and "x/.." cancels out.
	const string cwd = currentDir();
	// Where several keys are wrong, the messages are expected in a fixed order, joined by "; ".
	// The row with keys that are not settable expects no error at all: unknown keys are let
	// through, and KeysOfTheCoreTheWatchdogComputesOrRenames checks that the schema lacks them.
	const Row rows[] = {
		{ "no extra controller address", "{}", "",
			"{\"controller_addresses\": null, \"core_api_server_addresses\": [],"
			" \"watchdog_api_server_addresses\": []}" },
		{ "no extra controller address, as an empty list", "{\"controller_addresses\": []}",
			"", "{\"controller_addresses\": []}" },
		{ "3 extra controller addresses", "{\"controller_addresses\": " + three + "}", "",
			"{\"controller_addresses\": " + three + "}" },
		{ "4 extra controller addresses", "{\"controller_addresses\": " + four + "}",
			atMost3("controller_addresses"), "" },
		{ "3 extra core API addresses", "{\"core_api_server_addresses\": " + three + "}", "",
			"{\"core_api_server_addresses\": " + three + "}" },
		{ "4 extra core API addresses", "{\"core_api_server_addresses\": " + four + "}",
			atMost3("core_api_server_addresses"), "" },
		{ "3 extra watchdog API addresses",
			"{\"watchdog_api_server_addresses\": " + three + "}", "",
			"{\"watchdog_api_server_addresses\": " + three + "}" },
		{ "4 extra watchdog API addresses",
			"{\"watchdog_api_server_addresses\": " + four + "}",
			atMost3("watchdog_api_server_addresses"), "" },
		{ "all three keys over the limit", "{\"controller_addresses\": " + four
			+ ", \"core_api_server_addresses\": " + four
			+ ", \"watchdog_api_server_addresses\": " + four + "}",
			atMost3("controller_addresses") + "; " + atMost3("core_api_server_addresses")
			+ "; " + atMost3("watchdog_api_server_addresses"), "" },
		{ "password object, which only the core accepts",
			"{\"controller_secure_headers_password\": {\"path\": \"/etc/pw\"}}",
			"'controller_secure_headers_password' must be a string", "" },
		{ "'-' in single-application mode",
			"{\"controller_secure_headers_password\": \"-\"}", "",
			"{\"controller_secure_headers_password\": \"-\"}" },
		{ "'-' in multi-application mode",
			"{\"controller_secure_headers_password\": \"-\", \"multi_app\": true}",
			REFUSED_PASSWORD, "" },
		{ "empty password in multi-application mode",
			"{\"controller_secure_headers_password\": \"\", \"multi_app\": true}",
			REFUSED_PASSWORD, "" },
		{ "a password in multi-application mode",
			"{\"controller_secure_headers_password\": \"s3cret\", \"multi_app\": true}", "",
			"{\"controller_secure_headers_password\": \"s3cret\"}" },
		{ "user with user switching", "{}", "", "{\"user\": null, \"user_switching\": true}" },
		{ "user without user switching", "{\"user_switching\": false}", "",
			"{\"user\": \"nobody\"}" },
		{ "user is the configured default user",
			"{\"user_switching\": false, \"default_user\": \"www-data\"}", "",
			"{\"user\": \"www-data\"}" },
		{ "user given", "{\"user\": \"daemon\"}", "", "{\"user\": \"daemon\"}" },
		{ "relative paths made absolute", "{\"instance_registry_dir\": \"tmp//x/../y\","
			" \"spawn_dir\": \"./spawn/\", \"watchdog_pid_file\": \"run/w.pid\"}", "",
			"{\"instance_registry_dir\": \"" + cwd + "/tmp/y\", \"spawn_dir\": \"" + cwd
			+ "/spawn\", \"watchdog_pid_file\": \"" + cwd + "/run/w.pid\"}" },
		{ "directories default to the temporary directory", "{}", "",
			string("{\"watchdog_pid_file\": null, \"instance_registry_dir\": \"")
			+ getSystemTempDir() + "\", \"spawn_dir\": \"" + getSystemTempDir() + "\"}" },
		{ "the core's pid file is core_pid_file", "{\"pid_file\": \"/run/p\","
			" \"core_pid_file\": \"/run/core.pid\"}", "",
			"{\"core_pid_file\": \"/run/core.pid\"}" },
		{ "what the watchdog computes for the core is not settable",
			"{\"instance_dir\": \"/x\", \"oom_score\": \"-17\","
			" \"watchdog_fd_passing_password\": \"p\", \"fd_passing_password\": \"p\"}", "",
			"{}" },
		{ "watchdog API accounts checked under the watchdog's name",
			"{\"watchdog_api_server_authorizations\": [\"admin:u:/pw\"]}",
			"'watchdog_api_server_authorizations' contains an invalid authorization"
			" description (admin:u:/pw): 'level' field must be either 'full' or 'readonly'",
			"" },
		{ "core API accounts checked under the watchdog's name",
			"{\"core_api_server_authorizations\": [\"u\"]}",
			"'core_api_server_authorizations' contains an invalid authorization"
			" description (u): ", "" },
		{ "log level through the core's logging keys", "{\"log_level\": 5}", "",
			"{\"log_level\": \"debug\"}" },
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		string errors = update(row.document);
		// A refused document has no effective values to compare, so the row ends here.
		if (!row.errors.empty()) {
			EXPECT_EQ(row.errors, errors);
			continue;
		}
		// ASSERT ends the whole test, not just this row: after an unexpected refusal the later
		// rows do not run.
		ASSERT_EQ("", errors);
		Json::Value expected = parseJson(row.effective);
		for (const string &key : expected.getMemberNames()) {
			// A null in the row is compared as well: "user": null demands that the store yields
			// null, not merely that the row has no opinion.
			EXPECT_EQ(expected[key], store[key]) << key;
		}
	}
}

TEST_F(WatchdogSchemaTest, KeysOfTheCoreTheWatchdogComputesOrRenames) {
	// Keys that must not exist under these names. Some have a counterpart with a prefix, such as
	// 'core_pid_file' for 'pid_file', which the next list expects to be present.
	const char *absent[] = { "instance_dir", "oom_score", "watchdog_fd_passing_password",
		"pid_file", "file_descriptor_ulimit", "api_server_addresses", "fd_passing_password",
		"watchdog_api_server_fd_passing_password", "watchdog_api_server_secure_mode_password" };
	for (const char *key : absent) {
		// getEntry() yields null for a key that the schema does not have.
		EXPECT_EQ(nullptr, schema->getEntry(key)) << key;
	}
	const char *present[] = { "core_pid_file", "core_file_descriptor_ulimit",
		"core_api_server_addresses", "core_api_server_authorizations",
		"core_api_server_request_freelist_limit", "core_api_server_mbuf_block_chunk_size",
		"watchdog_api_server_request_freelist_limit", "watchdog_api_server_authorizations",
		"watchdog_api_server_mbuf_block_chunk_size", "controller_pid_file", "setsid",
		"hook_after_watchdog_shutdown", "log_target", "max_pool_size" };
	for (const char *key : present) {
		EXPECT_NE(nullptr, schema->getEntry(key)) << key;
	}
	// Tested with & because the entry may carry other flags too. The flag does not forbid a value
	// in the first update: the "user given" row sets one.
	EXPECT_TRUE(schema->getEntry("user")->flags & ConfigKit::READ_ONLY_FLAG);
	// The plain string type goes with the table's row in which a password object is refused with
	// "must be a string".
	EXPECT_EQ(ConfigKit::STRING_TYPE,
		schema->getEntry("controller_secure_headers_password")->type);
}

// The components get their configuration by translating the watchdog's
// effective values through their container's translator.
TEST_F(WatchdogSchemaTest, KeysTheComponentContainersReceive) {
	// The two freelist limits differ (7 for the core, 9 for the watchdog's API server), so a
	// translator that picked the wrong one would be noticed.
	ASSERT_EQ("", update("{\"core_pid_file\": \"/run/core.pid\","
		" \"core_file_descriptor_ulimit\": 4096,"
		" \"core_api_server_addresses\": [\"unix:/run/core_api\"],"
		" \"core_api_server_request_freelist_limit\": 7,"
		" \"watchdog_api_server_request_freelist_limit\": 9,"
		" \"watchdog_api_server_mbuf_block_chunk_size\": 8192,"
		" \"watchdog_api_server_authorizations\": [\"readonly:viewer:/pw\"],"
		" \"spawn_dir\": \"/srv/spawn\", \"log_level\": \"info\"}"));
	Json::Value values = store.inspectEffectiveValues();

	// The core's translator drops the "core_" prefix: 'core_api_server_request_freelist_limit'
	// arrives as 'api_server_request_freelist_limit'. 'spawn_dir' and 'log_level' keep their
	// names.
	Json::Value core = schema->core.translator.translate(values);
	EXPECT_EQ("/run/core.pid", core["pid_file"].asString());
	EXPECT_EQ(4096u, core["file_descriptor_ulimit"].asUInt());
	EXPECT_EQ(parseJson("[\"unix:/run/core_api\"]"), core["api_server_addresses"]);
	EXPECT_EQ(7u, core["api_server_request_freelist_limit"].asUInt());
	EXPECT_EQ("/srv/spawn", core["spawn_dir"].asString());
	EXPECT_EQ("info", core["log_level"].asString());
	// Renamed, not copied: the watchdog's name must be gone from the result.
	EXPECT_FALSE(core.isMember("core_pid_file"));

	// Here the whole "watchdog_api_server_" prefix goes. The account string "readonly:viewer:/pw"
	// was already split into an object in the effective values, so its fields can be read by name.
	Json::Value api = schema->apiServer.translator.translate(values);
	EXPECT_EQ(9u, api["request_freelist_limit"].asUInt());
	EXPECT_EQ("readonly", api["authorizations"][0]["level"].asString());
	EXPECT_EQ("viewer", api["authorizations"][0]["username"].asString());

	// The mbuf setting shares the "watchdog_api_server_" prefix but is read from a container of
	// its own.
	Json::Value kit = schema->apiServerKit.translator.translate(values);
	EXPECT_EQ(8192u, kit["mbuf_block_chunk_size"].asUInt());
}

// Covers the password that the store supplies when the configuration gives none: its form, its
// lifetime and its absence from inspections.
TEST_F(WatchdogSchemaTest, DefaultPasswordIsRandomStableAndSecret) {
	ASSERT_EQ("", update("{}"));
	string password = store["controller_secure_headers_password"].asString();
	ASSERT_EQ(24u, password.size());
	// npos means that no character falls outside the 62 letters and digits.
	EXPECT_EQ(string::npos, password.find_first_not_of(
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")) << password;
	// A default worked out anew at each read would give a different password here.
	EXPECT_EQ(password, store["controller_secure_headers_password"].asString());

	vector<ConfigKit::Error> errors;
	// An update that does not mention the password must not draw a new one either.
	ASSERT_TRUE(store.update(parseJson("{\"max_pool_size\": 3}"), errors));
	EXPECT_EQ(password, store["controller_secure_headers_password"].asString());

	Json::Value inspection = store.inspect();
	EXPECT_EQ("[FILTERED]",
		inspection["controller_secure_headers_password"]["effective_value"].asString());
	// Searches the entire printed inspection, so the password cannot show up under another member.
	// Letters and digits are printed by JSON without escapes, which makes a plain search enough.
	EXPECT_EQ(string::npos, inspection.toStyledString().find(password));

	// Same schema, second store: the default belongs to the store, not to the schema.
	ConfigKit::Store other(*schema);
	EXPECT_NE(password, other["controller_secure_headers_password"].asString());
}

// Uses the API server's schema on its own, with its own key names and without the watchdog's
// prefix.
TEST(WatchdogApiServerSchemaTest, PasswordRequiredAndAccountsNormalized) {
	Watchdog::ApiServer::Schema schema;
	ConfigKit::Store store(schema);
	vector<ConfigKit::Error> errors;
	EXPECT_FALSE(store.update(parseJson("{}"), errors));
	EXPECT_EQ("'fd_passing_password' is required", ConfigKit::toString(errors));

	// Without this, the text printed when the next assertion fails could still show the first
	// update's error.
	errors.clear();
	ASSERT_TRUE(store.update(parseJson("{\"fd_passing_password\": \"fdpw\","
		" \"authorizations\": [\"viewer:/etc/pw.txt\"], \"request_freelist_limit\": 3}"), errors))
		<< ConfigKit::toString(errors);
	// An account of two fields has no level and gets "full". With three fields the level comes
	// first, as in "readonly:viewer:/pw".
	EXPECT_EQ(parseJson("{\"level\": \"full\", \"username\": \"viewer\", \"password_file\":"
		" \"/etc/pw.txt\"}"), store["authorizations"][0]);
	EXPECT_EQ(3u, store["request_freelist_limit"].asUInt());

	Json::Value inspection = store.inspect();
	EXPECT_EQ("[FILTERED]", inspection["fd_passing_password"]["effective_value"].asString());
	// The account list is hidden as a whole, user names and file paths included.
	EXPECT_EQ("[FILTERED]", inspection["authorizations"]["effective_value"].asString());
}
