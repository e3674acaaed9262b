// The core's configuration schema: its own keys, the imported component
// keys and their translations, validators, normalizers and secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>
#include <boost/thread.hpp>

#include <ConfigKit/ConfigKit.h>
#include <WrapperRegistry/Registry.h>
#include "Core/Config/Schema.h"
#include "ConfigTestSupport.h"

using namespace Core;
using namespace std;

namespace {

struct CoreSchemaTest: public testing::Test {
	WrapperRegistry::Registry registry;
	unique_ptr<Schema> schema;
	ConfigKit::Store store;

	CoreSchemaTest() {
		registry.finalize();
		schema.reset(new Schema(&registry));
	}

	// "ok", or the rendered messages; the store keeps the result.
	vector<string> update(const string &updates, bool addRoot = true) {
		Json::Value doc = parseJson(updates);
		if (addRoot) {
			doc["corvane_root"] = "/opt/corvane";
		}
		ConfigKit::Store fresh(*schema);
		vector<ConfigKit::Error> errors;
		vector<string> messages;
		if (fresh.update(doc, errors)) {
			messages.push_back("ok");
		}
		for (const ConfigKit::Error &error : errors) {
			messages.push_back(error.getMessage());
		}
		store.swap(fresh);
		return messages;
	}
};

const vector<string> OK = { "ok" };

} // namespace


TEST_F(CoreSchemaTest, DefaultsWithoutOptions) {
	EXPECT_EQ(vector<string>({ "'corvane_root' is required" }), update("{}", false));
	ASSERT_EQ(OK, update("{}"));
	EXPECT_EQ(parseJson("[\"tcp://127.0.0.1:3000\"]"), store["controller_addresses"]);
	EXPECT_EQ("127.0.0.1", store["default_server_name"].asString());
	EXPECT_EQ(3000u, store["default_server_port"].asUInt());
	EXPECT_EQ(6u, store["max_pool_size"].asUInt());
	EXPECT_EQ(300u, store["pool_idle_time"].asUInt());
	EXPECT_EQ(1u, store["spawn_failure_backoff_initial"].asUInt());
	EXPECT_EQ(60u, store["spawn_failure_backoff_max"].asUInt());
	EXPECT_EQ(100u, store["max_saved_error_pages"].asUInt());
	EXPECT_FALSE(store["multi_app"].asBool());
	EXPECT_EQ(currentDir(), store["single_app_mode_app_root"].asString());
	EXPECT_EQ(parseJson("[]"), store["api_server_addresses"]);
	EXPECT_EQ(2048u, store["controller_socket_backlog"].asUInt());
	EXPECT_EQ("Halvern_Corvane/6.1.0", store["server_software"].asString());
	EXPECT_EQ("notice", store["log_level"].asString());
}

TEST_F(CoreSchemaTest, ThreadsFollowTheProcessorCountAndAreAtLeastOne) {
	ASSERT_EQ(OK, update("{}"));
	unsigned int expected = max(1u, boost::thread::hardware_concurrency());
	EXPECT_EQ(expected, getDefaultThreadCount());
	EXPECT_EQ(expected, store["controller_threads"].asUInt());
	EXPECT_EQ(store["controller_threads"], store["controller_threads"]);
	ASSERT_EQ(OK, update("{\"controller_threads\": 3}"));
	EXPECT_EQ(3u, store["controller_threads"].asUInt());
}

TEST_F(CoreSchemaTest, ServerNameAndPortFromTheFirstAddress) {
	struct Case {
		const char *addresses;
		const char *name;
		unsigned int port;
	} cases[] = {
		{ "[\"tcp://10.0.0.5:8080\", \"unix:/tmp/x\"]", "10.0.0.5", 8080 },
		{ "[\"unix:/tmp/core.sock\", \"tcp://10.0.0.5:8080\"]", "localhost", 80 },
		{ "[\"tcp://[::1]:81\"]", "::1", 81 },
		{ "[\"tcp://no-port\"]", "localhost", 80 },
	};
	for (const Case &c : cases) {
		ASSERT_EQ(OK, update(string("{\"controller_addresses\": ") + c.addresses + "}"))
			<< c.addresses;
		EXPECT_EQ(c.name, store["default_server_name"].asString()) << c.addresses;
		EXPECT_EQ(c.port, store["default_server_port"].asUInt()) << c.addresses;
	}
}

TEST_F(CoreSchemaTest, Validation) {
	const string five = "[\"unix:/a\", \"unix:/b\", \"unix:/c\", \"unix:/d\", \"unix:/e\"]";
	struct Case {
		const char *name;
		string updates;
		vector<string> messages;
	} cases[] = {
		{ "five controller addresses", "{\"controller_addresses\": " + five + "}",
			{ "'controller_addresses' may contain at most 4 items" } },
		{ "no controller address", "{\"controller_addresses\": []}",
			{ "'controller_addresses' must contain at least 1 item" } },
		{ "five API addresses", "{\"api_server_addresses\": " + five + "}",
			{ "'api_server_addresses' may contain at most 4 items" } },
		{ "four of each", "{\"api_server_addresses\": [\"unix:/a\", \"unix:/b\", \"unix:/c\","
			" \"unix:/d\"], \"controller_addresses\": [\"unix:/a\", \"unix:/b\", \"unix:/c\","
			" \"unix:/d\"]}", OK },
		{ "multi-app with single-app keys: no type check",
			"{\"multi_app\": true, \"single_app_mode_app_type\": \"cobol\","
			" \"single_app_mode_startup_file\": \"a\", \"single_app_mode_app_start_command\": \"b\"}",
			{ "If 'multi_app_mode' is set, then 'single_app_mode_app_type' may not be set",
			  "If 'multi_app_mode' is set, then 'single_app_mode_startup_file' may not be set",
			  "If 'multi_app_mode' is set, then 'single_app_mode_app_start_command' may not be set" } },
		{ "unknown type lists the registry's languages", "{\"single_app_mode_app_type\": \"cobol\"}",
			{ "'single_app_mode_app_type' is set to 'cobol', which is not a valid application type."
				" Supported app types are: python ruby nodejs meteor" } },
		{ "alias type", "{\"single_app_mode_app_type\": \"wsgi\"}", OK },
		{ "password as text", "{\"controller_secure_headers_password\": \"s\"}", OK },
		{ "password file", "{\"controller_secure_headers_password\": {\"path\": \"/p\"}}", OK },
		{ "password number", "{\"controller_secure_headers_password\": 5}",
			{ "'controller_secure_headers_password' must be a string or an object" } },
		{ "password object without path", "{\"controller_secure_headers_password\": {}}",
			{ "If 'controller_secure_headers_password' is an object, then it must contain a"
				" 'path' option" } },
		{ "password path not text", "{\"controller_secure_headers_password\": {\"path\": 5}}",
			{ "If 'controller_secure_headers_password' is an object, then its 'path' option"
				" must be a string" } },
		{ "no processes", "{\"max_pool_size\": 0}", { "'max_pool_size' must be at least 1" } },
		{ "no threads", "{\"controller_threads\": 0}", { "'controller_threads' must be at least 1" } },
		{ "back-off maximum below its start", "{\"spawn_failure_backoff_initial\": 10,"
			" \"spawn_failure_backoff_max\": 5}",
			{ "'spawn_failure_backoff_max' may not be less than 'spawn_failure_backoff_initial'" } },
		{ "no back-off", "{\"spawn_failure_backoff_initial\": 0,"
			" \"spawn_failure_backoff_max\": 0, \"max_saved_error_pages\": 0}", OK },
		{ "unknown log level", "{\"log_level\": \"loud\"}",
			{ "'log_level' must be one of 'crit', 'error', 'warn', 'notice', 'info', 'debug',"
				" 'debug2' or 'debug3'" } },
		{ "invalid benchmark mode", "{\"benchmark_mode\": \"AFTER_ACCEPT\"}",
			{ "'benchmark_mode' is not set to a valid value" } },
		{ "invalid account", "{\"api_server_authorizations\": [\"api:pw\"]}",
			{ "'api_server_authorizations' contains an invalid authorization description"
				" (api:pw): the username 'api' is not allowed" } },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.messages, update(c.updates)) << c.name;
	}
}

TEST_F(CoreSchemaTest, Normalization) {
	ASSERT_EQ(OK, update("{\"single_app_mode_app_root\": \"site/../app\","
		" \"single_app_mode_startup_file\": \"app.js\", \"server_software\": \"nginx/1.26\","
		" \"log_level\": 7, \"api_server_authorizations\": [\"ro:pw\"]}"));
	EXPECT_EQ(currentDir() + "/app", store["single_app_mode_app_root"].asString());
	EXPECT_EQ(currentDir() + "/app.js", store["single_app_mode_startup_file"].asString())
		<< "relative to the current directory, not to the application root";
	EXPECT_EQ("nginx/1.26 Halvern_Corvane/6.1.0", store["server_software"].asString());
	EXPECT_EQ("debug3", store["log_level"].asString());
	EXPECT_EQ(parseJson("[{\"username\":\"ro\",\"password_file\":\"pw\",\"level\":\"full\"}]"),
		store["api_server_authorizations"]);

	const char *kept[] = { "Halvern_Corvane/9", "nginx Quillow/1" };
	for (const char *serverSoftware : kept) {
		ASSERT_EQ(OK, update(string("{\"server_software\": \"") + serverSoftware + "\"}"));
		EXPECT_EQ(serverSoftware, store["server_software"].asString());
	}

	ASSERT_EQ(OK, update("{\"multi_app\": true, \"single_app_mode_app_root\": \"rel\"}"));
	EXPECT_EQ("rel", store["single_app_mode_app_root"].asString())
		<< "multi-application mode leaves the root alone";
}

TEST_F(CoreSchemaTest, ComponentsSeeTheirOwnKeys) {
	ASSERT_EQ(OK, update("{\"log_level\": \"debug\", \"controller_request_freelist_limit\": 17,"
		" \"api_server_authorizations\": [\"u:pw\"], \"security_update_checker_interval\": 50000,"
		" \"telemetry_collector_timeout\": 9, \"api_server_request_freelist_limit\": 18,"
		" \"controller_file_buffered_channel_threshold\": 19}"));
	ConfigKit::Store logging = store.extractDataForSubSchema(schema->loggingKit.schema,
		schema->loggingKit.translator);
	EXPECT_EQ("debug", logging["level"].asString());
	ConfigKit::Store controller = store.extractDataForSubSchema(schema->controller.schema,
		schema->controller.translator);
	EXPECT_EQ(17u, controller["request_freelist_limit"].asUInt());
	EXPECT_EQ("127.0.0.1", schema->controller.translator.translate(
		store.inspectEffectiveValues())["default_server_name"].asString());
	ConfigKit::Store apiServer = store.extractDataForSubSchema(schema->apiServer.schema,
		schema->apiServer.translator);
	EXPECT_EQ("u", apiServer["authorizations"][0]["username"].asString());
	EXPECT_EQ(18u, apiServer["request_freelist_limit"].asUInt());
	ConfigKit::Store checker = store.extractDataForSubSchema(
		schema->securityUpdateChecker.schema, schema->securityUpdateChecker.translator);
	EXPECT_EQ(50000u, checker["interval"].asUInt());
	ConfigKit::Store telemetry = store.extractDataForSubSchema(
		schema->telemetryCollector.schema, schema->telemetryCollector.translator);
	EXPECT_EQ(9u, telemetry["timeout"].asUInt());
	ConfigKit::Store context = store.extractDataForSubSchema(
		schema->controllerServerKit.schema, schema->controllerServerKit.translator);
	EXPECT_EQ(19u, context["file_buffered_channel_threshold"].asUInt());
	EXPECT_EQ("single_app_mode_app_type",
		schema->controllerSingleAppMode.translator.reverseTranslateOne("app_type"));
}

TEST_F(CoreSchemaTest, KeysTheCoreDoesNotOffer) {
	const char *absent[] = { "buffer_logs", "redirect_stderr", "thread_number",
		"controller_secure_mode_password", "api_server_secure_mode_password",
		"security_update_checker_server_identifier",
		"security_update_checker_web_server_version", "level", "authorizations",
		"app_type", "custom_error_page" };
	for (const char *key : absent) {
		EXPECT_EQ(nullptr, schema->getEntry(key)) << key;
	}
	const char *present[] = { "instance_dir", "watchdog_fd_passing_password",
		"web_server_version", "telemetry_collector_proxy_url", "log_target",
		"file_descriptor_log_target", "app_output_log_level", "disable_log_prefix",
		"hook_queue_full_error", "controller_start_reading_after_accept" };
	for (const char *key : present) {
		EXPECT_NE(nullptr, schema->getEntry(key)) << key;
	}
	EXPECT_TRUE(schema->getEntry("instance_dir")->flags & ConfigKit::READ_ONLY_FLAG);
}

TEST_F(CoreSchemaTest, InspectionFiltersSecrets) {
	ASSERT_EQ(OK, update("{\"controller_secure_headers_password\": \"hdr-secret\","
		" \"api_server_authorizations\": [{\"username\": \"u\", \"password\": \"acct-secret\"}],"
		" \"watchdog_fd_passing_password\": \"fd-secret\","
		" \"security_update_checker_proxy_url\": \"http://u:p-secret1@proxy:8080\","
		" \"telemetry_collector_proxy_url\": \"http://u:p-secret2@proxy:8080\"}"));
	Json::Value inspection = store.inspect();
	const char *secrets[] = { "controller_secure_headers_password", "api_server_authorizations",
		"watchdog_fd_passing_password", "security_update_checker_proxy_url",
		"telemetry_collector_proxy_url" };
	for (const char *key : secrets) {
		EXPECT_EQ("[FILTERED]", inspection[key]["user_value"].asString()) << key;
		EXPECT_EQ("[FILTERED]", inspection[key]["effective_value"].asString()) << key;
	}
	EXPECT_EQ(string::npos, inspection.toStyledString().find("-secret")) << inspection;
}

TEST_F(CoreSchemaTest, LiveChangesKeepReadOnlyKeys) {
	ASSERT_EQ(OK, update("{\"controller_threads\": 2}"));
	vector<ConfigKit::Error> errors;
	ConfigKit::Store changed(store, parseJson("{\"controller_threads\": 8, \"max_pool_size\": 9,"
		" \"multi_app\": true}"), errors);
	EXPECT_TRUE(errors.empty());
	EXPECT_EQ(2u, changed["controller_threads"].asUInt());
	EXPECT_FALSE(changed["multi_app"].asBool());
	EXPECT_EQ(9u, changed["max_pool_size"].asUInt());
}
