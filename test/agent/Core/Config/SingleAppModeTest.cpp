// Single-application mode set-up: the mode chosen from the configuration
// and the application root, the resulting JSON, the errors and the log.
#include <gtest/gtest.h>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Context.h>
#include <WrapperRegistry/Registry.h>
#include <TestSupport.h>
#include "Core/Config/Schema.h"
#include "Core/Config/SingleAppMode.h"
#include "ConfigTestSupport.h"

using namespace Core;
using namespace std;

namespace {

// Fixture that runs one configuration through initializeSingleAppMode() and keeps the text logged
// meanwhile in `log`, which each setUp() overwrites and messages() splits. `schema` is built from
// a pointer to `registry`, so the registry is declared before it and destroyed after it.
struct SingleAppModeTest: public testing::Test {
	WrapperRegistry::Registry registry;
	unique_ptr<Schema> schema;
	TestSupport::TempDir root;
	string log;

	SingleAppModeTest() {
		registry.finalize();
		schema.reset(new Schema(&registry));
	}

	// `updates` may name "ROOT", which stands for the temporary root.
	SingleAppModeSetup setUp(const string &updates) {
		Json::Value doc = parseJson(withRoot(updates, root.path()));
		doc["corvane_root"] = "/opt/corvane";
		// The temporary root is only a default: a case that names its own root, such as
		// "/no/such/dir", keeps it.
		if (!doc.isMember("single_app_mode_app_root")) {
			doc["single_app_mode_app_root"] = root.path();
		}
		ConfigKit::Store store(*schema, doc);

		Json::Value logConfig;
		logConfig["level"] = "notice";
		logConfig["redirect_stderr"] = false;
		LoggingKit::initialize(logConfig);
		// The capture redirects the standard error descriptor until GetCapturedStderr(), so it has
		// to begin before the call whose messages are wanted.
		testing::internal::CaptureStderr();
		SingleAppModeSetup setup = initializeSingleAppMode(store, registry);
		log = testing::internal::GetCapturedStderr();
		// Undoes the initialize() above, because table-driven tests call setUp() once per case and
		// each call initializes logging again.
		LoggingKit::shutdown();
		return setup;
	}

	// The log's messages, without their prefixes.
	vector<string> messages() const {
		// Cuts the log at newlines and drops each line up to and including the first "]: ", three
		// characters long: "[x]: App type" gives "App type". A line without that separator is kept
		// whole, and a last piece without a newline is left out.
		vector<string> result;
		size_t start = 0, end;
		while ((end = log.find('\n', start)) != string::npos) {
			string line = log.substr(start, end - start);
			size_t separator = line.find("]: ");
			result.push_back(separator == string::npos ? line : line.substr(separator + 3));
			start = end + 1;
		}
		return result;
	}
};

} // namespace


// A null configuration alone does not tell success from failure, since failed set-ups have one
// too; ok() makes the difference. The missing directory shows that the root is not checked in this
// mode.
TEST_F(SingleAppModeTest, MultiAppModeGivesNullWhateverTheRoot) {
	SingleAppModeSetup setup = setUp("{\"multi_app\": true,"
		" \"single_app_mode_app_root\": \"/no/such/dir\"}");
	EXPECT_TRUE(setup.ok());
	EXPECT_TRUE(setup.config.isNull());
	EXPECT_EQ(vector<string>({ "Corvane core running in multi-application mode." }), messages());
}

// Both files exist in every case, so the cases also show precedence: with a start command the
// result has neither a type nor a startup file although config.ru is there, and with no settings
// config.ru makes it "ruby" despite main.py.
TEST_F(SingleAppModeTest, Modes) {
	TestSupport::writeFile(root.file("config.ru"), "run App\n");
	TestSupport::writeFile(root.file("main.py"), "");
	struct Case {
		const char *name;
		const char *updates;
		const char *config;
	} cases[] = {
		{ "start command needs no file", "{\"single_app_mode_app_start_command\": \"./srv --port 1\"}",
			"{\"app_root\": \"ROOT\", \"app_start_command\": \"./srv --port 1\"}" },
		{ "type with its default startup file", "{\"single_app_mode_app_type\": \"ruby\"}",
			"{\"app_root\": \"ROOT\", \"app_type\": \"ruby\", \"startup_file\": \"ROOT/config.ru\"}" },
		{ "alias keeps its name", "{\"single_app_mode_app_type\": \"rack\"}",
			"{\"app_root\": \"ROOT\", \"app_type\": \"rack\", \"startup_file\": \"ROOT/config.ru\"}" },
		{ "explicit startup file", "{\"single_app_mode_app_type\": \"python\","
			" \"single_app_mode_startup_file\": \"ROOT/main.py\"}",
			"{\"app_root\": \"ROOT\", \"app_type\": \"python\", \"startup_file\": \"ROOT/main.py\"}" },
		{ "detected language", "{}",
			"{\"app_root\": \"ROOT\", \"app_type\": \"ruby\", \"startup_file\": \"ROOT/config.ru\"}" },
	};
	for (const Case &c : cases) {
		SingleAppModeSetup setup = setUp(c.updates);
		EXPECT_EQ("", setup.error) << c.name;
		// Compared as parsed JSON, so the order of keys does not matter, but a key too many or too
		// few fails the case.
		EXPECT_EQ(parseJson(withRoot(c.config, root.path())), setup.config) << c.name;
	}
}

// The whole list of messages is compared, so an extra line or another order fails too. app.js is
// the startup file found for "nodejs" when none is configured.
TEST_F(SingleAppModeTest, LoaderModeLog) {
	TestSupport::writeFile(root.file("app.js"), "");
	setUp("{\"single_app_mode_app_type\": \"nodejs\"}");
	EXPECT_EQ(vector<string>({
		"Corvane core running in single-application mode.",
		"Serving app      : " + root.path(),
		"App type         : nodejs",
		"App startup file : " + root.path() + "/app.js" }), messages());
}

TEST_F(SingleAppModeTest, StartCommandFromCorvanefile) {
	TestSupport::writeFile(root.file("config.ru"), "");
	TestSupport::writeFile(root.file("Corvanefile.json"), "{\"app_start_command\": \"./serve\"}");
	SingleAppModeSetup setup = setUp("{}");
	ASSERT_TRUE(setup.ok()) << setup.error;
	EXPECT_EQ(parseJson("{\"app_root\": \"" + root.path() + "\", \"app_start_command\": \"./serve\"}"),
		setup.config);
	EXPECT_EQ(vector<string>({
		"Corvane core running in single-application mode.",
		"Serving app      : " + root.path(),
		"App start command: ./serve" }), messages());
}

// No file is ever written to the root here, so each search for a startup file fails. The first
// case would also lack config.ru, yet the conflict between the two options is what gets reported.
// The directory case names the root itself, which exists: being present is not enough, it must not
// be a directory.
TEST_F(SingleAppModeTest, Errors) {
	struct Case {
		const char *name;
		const char *updates;
		string error;
	} cases[] = {
		{ "type and start command", "{\"single_app_mode_app_type\": \"ruby\","
			" \"single_app_mode_app_start_command\": \"x\"}",
			"ERROR: it is not allowed for both --app-type and --app-start-command to be set.\n" },
		{ "default startup file missing", "{\"single_app_mode_app_type\": \"ruby\"}",
			"ERROR: unable to find expected startup file " + root.path() + "/config.ru. Please"
			" specify its correct path with --startup-file.\n" },
		{ "explicit startup file missing", "{\"single_app_mode_app_type\": \"nodejs\","
			" \"single_app_mode_startup_file\": \"ROOT/server.js\"}",
			"ERROR: unable to find expected startup file " + root.path() + "/server.js. Please"
			" specify its correct path with --startup-file.\n" },
		{ "startup file is a directory", "{\"single_app_mode_app_type\": \"nodejs\","
			" \"single_app_mode_startup_file\": \"ROOT\"}",
			"ERROR: unable to find expected startup file " + root.path() + ". Please"
			" specify its correct path with --startup-file.\n" },
		{ "nothing recognised", "{}",
			"ERROR: unable to autodetect what kind of application lives in " + root.path()
			+ ". Please specify information about the app using --app-type, --startup-file and"
			" --app-start-command, or specify a correct location to the application you want to"
			" serve.\nType 'Corvane core --help' for more information.\n" },
	};
	for (const Case &c : cases) {
		SingleAppModeSetup setup = setUp(c.updates);
		EXPECT_FALSE(setup.ok()) << c.name;
		EXPECT_EQ(c.error, setup.error) << c.name;
		EXPECT_TRUE(setup.config.isNull()) << c.name;
		// A failed set-up must not have announced the mode, so the announcement has to come after
		// the checks that can fail.
		EXPECT_EQ(string::npos, log.find("single-application mode")) << c.name;
	}
}
