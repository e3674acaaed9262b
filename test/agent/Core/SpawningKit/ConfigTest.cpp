// The spawn configuration: its two JSON views against the table of spawn
// arguments, and internStrings() making it independent of its sources.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <AllocationCounter.h>
#include <DisposableTexts.h>
#include <Core/SpawningKit/Config.h>
#include <Utils/JsonUtils.h>

using namespace SpawningKit;

namespace {

Json::Value
parse(const char *text) {
	Json::Value doc;
	EXPECT_TRUE(Json::Reader().parse(text, doc)) << text;
	return doc;
}

void
setUpWrappedRubyApp(Config &config) {
	config.appGroupName = "shop (production)";
	config.appRoot = "/srv/shop";
	config.logLevel = 5;
	config.startsUsingWrapper = true;
	config.wrapperSuppliedByThirdParty = true;
	config.preloadBundler = true;
	config.loadShellEnvvars = true;
	config.findFreePort = true;
	config.debugWorkDir = true;
	config.startCommand = "ruby /opt/corvane/rack-loader.rb";
	config.startupFile = "/srv/shop/config.ru";
	config.processTitle = "Corvane RubyApp";
	config.appType = "ruby";
	config.appEnv = "staging";
	config.spawnMethod = "smart";
	config.bindAddress = "127.0.0.1";
	config.baseURI = "/shop";
	config.user = "shop";
	config.group = "www";
	config.environmentVariables.insert("SECRET_TOKEN", "hunter2", true);
	config.logFile = "/var/log/shop.log";
	config.apiKey = "abcdefghijklmnop";
	config.groupUuid = "uuid-1234";
	config.fileDescriptorUlimit = 1024;
	config.lveMinUid = 1000;
	config.startTimeoutMsec = 1000;
}

const char DEFAULT_VIEW[] = R"json({
	"app_group_name": "", "app_root": "", "log_level": 3, "generic_app": false,
	"starts_using_wrapper": false, "load_shell_envvars": false,
	"start_command": "", "app_type": "", "app_env": "production",
	"spawn_method": "", "bind_address": "", "base_uri": "/", "user": "",
	"group": "", "environment_variables": {}, "log_file": ""
})json";

const char WRAPPED_RUBY_VIEW[] = R"json({
	"app_group_name": "shop (production)", "app_root": "/srv/shop",
	"log_level": 5, "generic_app": false, "starts_using_wrapper": true,
	"wrapper_supplied_by_third_party": true, "preload_bundler": true,
	"load_shell_envvars": true,
	"start_command": "ruby /opt/corvane/rack-loader.rb",
	"startup_file": "/srv/shop/config.ru", "process_title": "Corvane RubyApp",
	"app_type": "ruby", "app_env": "staging", "spawn_method": "smart",
	"bind_address": "127.0.0.1", "base_uri": "/shop", "user": "shop",
	"group": "www", "environment_variables": {"SECRET_TOKEN": "hunter2"},
	"log_file": "/var/log/shop.log", "api_key": "abcdefghijklmnop",
	"group_uuid": "uuid-1234", "file_descriptor_ulimit": 1024
})json";

// A generic application: the wrapper's members are gone whatever the fields
// hold; the secrets are still there.
const char GENERIC_VIEW[] = R"json({
	"app_group_name": "shop (production)", "app_root": "/srv/shop",
	"log_level": 5, "generic_app": true, "preload_bundler": true,
	"load_shell_envvars": true,
	"start_command": "ruby /opt/corvane/rack-loader.rb",
	"process_title": "Corvane RubyApp",
	"app_type": "ruby", "app_env": "staging", "spawn_method": "smart",
	"bind_address": "127.0.0.1", "base_uri": "/shop", "user": "shop",
	"group": "www", "environment_variables": {"SECRET_TOKEN": "hunter2"},
	"log_file": "/var/log/shop.log", "api_key": "abcdefghijklmnop",
	"group_uuid": "uuid-1234", "file_descriptor_ulimit": 1024
})json";

// Not through a wrapper, and "rack" is no exact "ruby".
const char NATIVE_RACK_VIEW[] = R"json({
	"app_group_name": "shop (production)", "app_root": "/srv/shop",
	"log_level": 5, "generic_app": false, "starts_using_wrapper": false,
	"load_shell_envvars": true,
	"start_command": "ruby /opt/corvane/rack-loader.rb",
	"process_title": "Corvane RubyApp",
	"app_type": "rack", "app_env": "staging", "spawn_method": "smart",
	"bind_address": "127.0.0.1", "base_uri": "/shop", "user": "shop",
	"group": "www", "environment_variables": {"SECRET_TOKEN": "hunter2"},
	"log_file": "/var/log/shop.log", "api_key": "abcdefghijklmnop",
	"group_uuid": "uuid-1234", "file_descriptor_ulimit": 1024
})json";

struct ViewCase {
	const char *name;
	void (*setUp)(Config &config);
	const char *confidentialView;
};

const ViewCase VIEW_CASES[] = {
	{ "default", [](Config &) { }, DEFAULT_VIEW },
	{ "wrapped Ruby application", setUpWrappedRubyApp, WRAPPED_RUBY_VIEW },
	{ "generic application", [](Config &config) {
		setUpWrappedRubyApp(config);
		config.genericApp = true;
	}, GENERIC_VIEW },
	{ "native application of type rack", [](Config &config) {
		setUpWrappedRubyApp(config);
		config.startsUsingWrapper = false;
		config.appType = "rack";
	}, NATIVE_RACK_VIEW }
};

TEST(SpawnConfigTest, JsonViews) {
	for (const ViewCase &c: VIEW_CASES) {
		SCOPED_TRACE(c.name);
		Config config;
		c.setUp(config);
		Json::Value expected = parse(c.confidentialView);
		// Compared as text: numbers then match whatever their integer kind.
		EXPECT_EQ(stringifyJson(expected),
			stringifyJson(config.getConfidentialFieldsToPassToApp()));

		// The same members; the three secrets masked where present.
		expected["environment_variables"] = "<SECRET>";
		for (const char *secret: { "api_key", "group_uuid" }) {
			if (expected.isMember(secret)) {
				expected[secret] = "<SECRET>";
			}
		}
		std::string shownText = stringifyJson(config.getNonConfidentialFieldsToPassToApp());
		EXPECT_EQ(stringifyJson(expected), shownText);
		for (const char *secret: { "SECRET_TOKEN", "hunter2", "abcdefghijklmnop", "uuid-1234" }) {
			EXPECT_EQ(std::string::npos, shownText.find(secret)) << secret;
		}
	}
}

TEST(SpawnConfigTest, TableToJson) {
	Config config;
	Config::EnvironmentVariables table;
	EXPECT_EQ(Json::Value(Json::objectValue), config.tableToJson(table));
	table.insert("A", "1", true);
	table.insert("EMPTY", "", true);
	EXPECT_EQ(parse(R"json({"A": "1", "EMPTY": ""})json"), config.tableToJson(table));
}


// ---- Owning the texts ----

void
fillFrom(Config &config, TestSupport::DisposableTexts &source) {
	config.appGroupName = source.add("group");
	config.appRoot = source.add("/root");
	config.startCommand = source.add("start");
	config.startupFile = source.add("startup");
	config.processTitle = source.add("title");
	config.appType = source.add("ruby");
	config.appEnv = source.add("env");
	config.spawnMethod = source.add("direct");
	config.bindAddress = source.add("0.0.0.0");
	config.baseURI = source.add("/base");
	config.user = source.add("user");
	config.group = source.add("");
	config.environmentVariables.insert("NAME1", source.add("value1"), true);
	config.environmentVariables.insert("NAME2", source.add("value2"), true);
	config.logFile = source.add("log");
	config.apiKey = source.add("key");
	config.groupUuid = source.add("uuid");
}

void
expectFilledTexts(const Config &config) {
	EXPECT_EQ("group", config.appGroupName);
	EXPECT_EQ("/root", config.appRoot);
	EXPECT_EQ("start", config.startCommand);
	EXPECT_EQ("startup", config.startupFile);
	EXPECT_EQ("title", config.processTitle);
	EXPECT_EQ("ruby", config.appType);
	EXPECT_EQ("env", config.appEnv);
	EXPECT_EQ("direct", config.spawnMethod);
	EXPECT_EQ("0.0.0.0", config.bindAddress);
	EXPECT_EQ("/base", config.baseURI);
	EXPECT_EQ("user", config.user);
	EXPECT_EQ("", config.group);
	EXPECT_EQ("value1", config.environmentVariables.lookupCopy("NAME1"));
	EXPECT_EQ("value2", config.environmentVariables.lookupCopy("NAME2"));
	EXPECT_EQ("log", config.logFile);
	EXPECT_EQ("key", config.apiKey);
	EXPECT_EQ("uuid", config.groupUuid);
}

TEST(SpawnConfigTest, InternStringsSurvivesItsSources) {
	TestSupport::DisposableTexts source;
	Config config;
	fillFrom(config, source);
	config.internStrings();
	source.destroy();
	expectFilledTexts(config);
	// Each text is NUL-terminated in the storage.
	EXPECT_EQ('\0', config.appRoot.data()[config.appRoot.size()]);
}

TEST(SpawnConfigTest, InternStringsMakesOneAllocation) {
	TestSupport::DisposableTexts source;
	Config config;
	fillFrom(config, source);
	TestSupport::AllocationCounter counter;
	config.internStrings();
	EXPECT_EQ(1u, counter.count());
}

TEST(SpawnConfigTest, CopySharesTheStorageAndOutlivesItsSource) {
	TestSupport::DisposableTexts source;
	std::unique_ptr<Config> copy;
	{
		Config original;
		fillFrom(original, source);
		original.internStrings();
		copy.reset(new Config(original));
		EXPECT_EQ(original.storage, copy->storage);
		EXPECT_EQ(original.appRoot.data(), copy->appRoot.data());
	}
	source.destroy();
	expectFilledTexts(*copy);

	// Interning again leaves the earlier copies alone.
	Config second(*copy);
	second.appRoot = "/elsewhere";
	second.internStrings();
	EXPECT_NE(copy->storage, second.storage);
	expectFilledTexts(*copy);
	EXPECT_EQ("/elsewhere", second.appRoot);
}

} // namespace
