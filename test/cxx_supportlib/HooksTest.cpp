/*
 * Runs hook scripts for real and judges them by their traces: files they create, the result of the
 * run, the captured log and the environment they dump. The fixture writes small shell scripts to a
 * temporary directory, and a test joins their paths with ";" into the spec of the options before
 * running it. A last test turns JSON configuration into variables directly, without starting a
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/Logging.h>
#include <Hooks.h>

#include "TestSupport.h"

using namespace TestSupport;

namespace {

// Gives three kinds of key: one with a default that must reach the hook, one flagged secret that
// must not, and one whose variable name collides with that of the hook's own name.
class HookTestSchema: public ConfigKit::Schema {
public:
	HookTestSchema() {
		add("port", ConfigKit::UNSIGNED_INTEGER_TYPE, 0, 3000);
		add("admin_password", ConfigKit::STRING_TYPE, ConfigKit::SECRET_FLAG);
		add("hook_name", ConfigKit::STRING_TYPE, 0, "from config");
		finalize();
	}
};

class HooksTest: public ::testing::Test {
protected:
	TempDir dir;
	HookScriptOptions options;

	void SetUp() override {
		options.name = "test_hook";
	}

	// The file needs the execute bit and the "#!" line because the hook is started by its path.
	// The body goes into the script as it stands, so quoting is up to the caller.
	std::string script(const std::string &name, const std::string &body) {
		std::string path = dir.file(name);
		writeFile(path, "#!/bin/sh\n" + body + "\n");
		chmod(path.c_str(), 0755);
		return path;
	}

	bool exists(const std::string &name) {
		return access(dir.file(name).c_str(), F_OK) == 0;
	}
};

} // anonymous namespace


TEST_F(HooksTest, EmptySpecsAndEmptyEntries) {
	options.spec = "";
	EXPECT_TRUE(runHookScripts(options));
	// An empty spec has nothing to run and succeeds, while a lone ";" consists of empty entries
	// and counts as a failure.
	options.spec = ";";
	EXPECT_FALSE(runHookScripts(options));
}

TEST_F(HooksTest, TheFirstFailureStopsTheList) {
	// The scripts leave marker files behind, which shows how far the run got. "two" fails without
	// a marker, and the missing "ran-three" proves that the list ended there.
	options.spec = script("one", "touch " + dir.file("ran-one"))
		+ " ; " + script("two", "exit 1")
		+ " ; " + script("three", "touch " + dir.file("ran-three"));
	EXPECT_FALSE(runHookScripts(options));
	EXPECT_TRUE(exists("ran-one"));
	EXPECT_FALSE(exists("ran-three"));

	options.spec = "/bin/true ; /bin/false ; /bin/true";
	EXPECT_FALSE(runHookScripts(options));
	options.spec = "/bin/true;/bin/true";
	EXPECT_TRUE(runHookScripts(options));
}

TEST_F(HooksTest, FailuresAreReportedByExitStatusOrSignal) {
	Json::Value logConfig;
	// The "Running" line is expected in the log, so the level must let informational messages
	// through.
	logConfig["level"] = "info";
	LoggingKit::initialize(logConfig);
	// In the shell "$$" is its own process ID, so the script ends by a signal and has no exit
	// status.
	std::string killed = script("killed", "kill -TERM $$");
	std::string failed = script("failed", "exit 3");

	::testing::internal::CaptureStderr();
	options.spec = killed;
	bool killedResult = runHookScripts(options);
	options.spec = failed;
	bool failedResult = runHookScripts(options);
	std::string log = ::testing::internal::GetCapturedStderr();
	LoggingKit::shutdown();

	EXPECT_FALSE(killedResult);
	EXPECT_FALSE(failedResult);
	EXPECT_NE(std::string::npos, log.find("Running test_hook hook script: " + killed)) << log;
	EXPECT_NE(std::string::npos, log.find(") was killed by signal SIGTERM\n")) << log;
	EXPECT_NE(std::string::npos, log.find(") exited with status 3\n")) << log;
	// A death by signal must not also show up as a normal exit with status 0.
	EXPECT_EQ(std::string::npos, log.find("exited with status 0")) << log;
}

TEST_F(HooksTest, EnvironmentHoldsTheConfigurationWithoutSecrets) {
	HookTestSchema schema;
	Json::Value config;
	// The secret gets a real value, so that a leak could be found by the value as well as by the
	// variable name.
	config["admin_password"] = "s3cret";
	ConfigKit::Store store(schema, config);
	options.setAgentConfig(store);
	options.environment.push_back(std::make_pair("CORVANE_EXTRA", "extra value"));
	options.spec = script("dump", "env > " + dir.file("env"));

	ASSERT_TRUE(runHookScripts(options));
	// The shell that runs the hook passes its variables on in an order of
	// its own: any of them may be the first line.
	std::string env = "\n" + readFile(dir.file("env"));
	// The blank line is part of the value: a number is passed on as JSON text with a trailing
	// newline, so "3000\n" is followed by the line end that env adds.
	EXPECT_NE(std::string::npos, env.find("\nCORVANE_PORT=3000\n\n")) << env;
	EXPECT_NE(std::string::npos, env.find("\nCORVANE_EXTRA=extra value\n")) << env;
	// The hook's own name wins over a configuration key of the same name.
	EXPECT_NE(std::string::npos, env.find("\nCORVANE_HOOK_NAME=test_hook\n")) << env;
	EXPECT_EQ(std::string::npos, env.find("from config")) << env;
	EXPECT_EQ(std::string::npos, env.find("ADMIN_PASSWORD")) << env;
	EXPECT_EQ(std::string::npos, env.find("s3cret")) << env;
}

// Strings are passed on as they are, null becomes an empty value, and numbers and booleans become
// JSON text with a newline. That is why the number 3 gives "3\n" but the text "3" gives "3". Names
// are put in upper case behind the prefix, and "config_manifest" is left out.
TEST(HookEnvironmentTest, ConfigurationValuesBecomeVariables) {
	Json::Value config;
	config["number"] = 3;
	config["text"] = "3";
	config["nothing"] = Json::Value();
	config["flag"] = true;
	config["config_manifest"] = "big";
	config["mixed_Case"] = "x";

	HookScriptEnvironment env = agentConfigToEnvVars(config);
	// Copying into a map makes the comparison independent of the order in which the variables are
	// returned.
	std::map<std::string, std::string> vars(env.begin(), env.end());
	std::map<std::string, std::string> expected = {
		{ "CORVANE_NUMBER", "3\n" },
		{ "CORVANE_TEXT", "3" },
		{ "CORVANE_NOTHING", "" },
		{ "CORVANE_FLAG", "true\n" },
		{ "CORVANE_MIXED_CASE", "x" },
	};
	EXPECT_EQ(expected, vars);
	EXPECT_TRUE(agentConfigToEnvVars(Json::Value()).empty());
}
