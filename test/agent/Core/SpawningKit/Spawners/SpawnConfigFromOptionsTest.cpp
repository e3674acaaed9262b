// The spawner base: decoding the environment variables, and turning pool
// options into a spawn configuration, including its failures, after which
// the configuration must still own every text.
#include <gtest/gtest.h>
#include <cerrno>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Core/SpawningKit/Exceptions.h>
#include <Core/SpawningKit/Spawner.h>
#include <DisposableTexts.h>
#include <Exceptions.h>
#include <SpawningKitTestContext.h>
#include <StrIntTools/Base64.h>
#include <Utils.h>
#include <TestSupport.h>

using namespace SpawningKit;
using namespace std;

namespace {

// The base with a spawn() that only fills a configuration.
class ConfigOnlySpawner: public Spawner {
public:
	explicit ConfigOnlySpawner(Context *context)
		: Spawner(context)
		{ }

	// Starts nothing: the tests call setConfigFromAppPoolOptions() and the static helpers, which
	// this class inherits from the base.
	virtual Result spawn(const AppPoolOptions &) override {
		return Result();
	}
};

string
base64(const string &bytes) {
	return modp::b64_encode(bytes.data(), bytes.size());
}

class SpawnConfigFromOptionsTest: public ::testing::Test {
protected:
	// Members are initialized in declaration order, so kit must stand before spawner, whose
	// constructor takes kit.context, and dir before appRoot. Destruction runs the other way, so
	// the spawner goes before the context it was given.
	TestSupport::SpawningKitTestContext kit;
	ConfigOnlySpawner spawner;
	TestSupport::TempDir dir;
	string appRoot;
	ApplicationPool2::Options options;

	SpawnConfigFromOptionsTest()
		: spawner(kit.context.get()),
		  appRoot(dir.file("app"))
	{
		mkdir(appRoot.c_str(), 0755);
		options.appRoot = appRoot;
		// No user switching needed for most cases: the default user.
		options.userSwitching = false;
	}

	// Both parts are escaped on their own and joined by one space, so a path with special
	// characters stays a single shell word.
	string loaderCommand(const string &ruby) const {
		return escapeShell(ruby) + " "
			+ escapeShell(kit.resourceLocator.getHelperScriptsDir() + "/rack-loader.rb");
	}

	void writeAppLocalConfig(const string &json) {
		TestSupport::writeFile(appRoot + "/Corvanefile.json", json);
	}
};

TEST_F(SpawnConfigFromOptionsTest, DecodingEnvironmentVariables) {
	// The byte strings carry explicit lengths because a plain literal would end at its first NUL:
	// A, NUL, 1, NUL, B, NUL, 2, NUL makes 8. The literals are split after each \0 since "\01"
	// would be read as one octal escape.
	struct Case {
		const char *name;
		string decoded;
		vector<pair<string, string>> expected;
	} cases[] = {
		{ "two pairs", string("A\0" "1\0" "B\0" "2\0", 8), { { "A", "1" }, { "B", "2" } } },
		{ "a name without NUL", string("A\0" "1\0" "C", 5), { { "A", "1" } } },
		{ "a name without value", string("A\0" "1\0" "C\0", 6), { { "A", "1" } } },
		{ "a value without NUL", string("A\0" "1\0" "C\0" "3", 7), { { "A", "1" } } },
		{ "a repeated name keeps its last value", string("A\0" "1\0" "A\0" "2\0", 8), { { "A", "2" } } },
		{ "empty values are kept", string("E\0\0", 3), { { "E", "" } } },
		{ "an empty name is left out", string("\0" "v\0" "B\0" "2\0", 7), { { "B", "2" } } },
		{ "nothing", string(), { } },
	};
	for (const Case &c: cases) {
		Config::EnvironmentVariables table = Spawner::decodeEnvironmentVariables(c.decoded);
		// The size check catches surplus entries that the lookups below would miss, such as an
		// empty C made from the name without a value.
		EXPECT_EQ(c.expected.size(), table.size()) << c.name;
		for (const auto &pair: c.expected) {
			EXPECT_EQ(pair.second, table.lookupCopy(pair.first).toString()) << c.name;
		}
	}

	// The two lengths pin the limit from both sides: a name of 256 bytes is refused, one of 255 is
	// accepted.
	string longName(256, 'N');
	EXPECT_THROW(Spawner::decodeEnvironmentVariables(longName + string("\0v\0", 3)),
		ArgumentException);
	EXPECT_EQ(1u, Spawner::decodeEnvironmentVariables(string(255, 'N') + string("\0v\0", 3)).size());
}

TEST_F(SpawnConfigFromOptionsTest, WrappedApplication) {
	// 28 is the sum of the four texts with their NULs: 13 for SECRET_TOKEN, 8 for hunter2, 5 for
	// LANG and 2 for C. The final NUL has to be counted, as a value without one is dropped.
	string envvars = base64(string("SECRET_TOKEN\0hunter2\0LANG\0C\0", 28));
	options.appType = "ruby";
	options.appGroupName = "shop";
	options.spawnMethod = "smart-lv2";
	options.environmentVariables = envvars;
	options.apiKey = "k";
	options.groupUuid = "u";
	options.startTimeout = 1234;
	TestSupport::writeFile(appRoot + "/config.ru", "");

	Config config;
	Json::Value extraArgs;
	spawner.setConfigFromAppPoolOptions(&config, extraArgs, options);

	EXPECT_EQ("smart-lv2", extraArgs["spawn_method"].asString());
	EXPECT_FALSE(config.genericApp);
	EXPECT_TRUE(config.startsUsingWrapper);
	EXPECT_FALSE(config.wrapperSuppliedByThirdParty);
	// No interpreter was set in the options, so the command is expected to begin with plain
	// "ruby".
	EXPECT_EQ(loaderCommand("ruby"), config.startCommand.toString());
	EXPECT_EQ("shop", config.appGroupName.toString());
	EXPECT_EQ("config.ru", config.startupFile.toString());
	EXPECT_EQ("hunter2", config.environmentVariables.lookupCopy("SECRET_TOKEN").toString());
	EXPECT_EQ(2u, config.environmentVariables.size());
	EXPECT_EQ(1234u, config.startTimeoutMsec);
	EXPECT_EQ("127.0.0.1", config.bindAddress.toString());
	EXPECT_FALSE(config.user.empty());
	EXPECT_FALSE(config.group.empty());
}

TEST_F(SpawnConfigFromOptionsTest, HowTheApplicationIsStarted) {
	struct Case {
		const char *name;
		const char *appType;
		const char *appLocalConfig;
		bool genericApp;
		bool startsUsingWrapper;
	} cases[] = {
		{ "no type, no Corvanefile.json: generic", "", nullptr, true, false },
		{ "Vindra protocol with a type", "python", "{\"app_supports_vindra_protocol\": true}", false, false },
		{ "Vindra protocol with an unknown type", "cobol", "{\"app_supports_vindra_protocol\": true}", false, false },
		{ "Vindra protocol false with no type", "", "{\"app_supports_vindra_protocol\": false}", true, false },
	};
	// One start command serves all cases, so that the type and the local configuration alone
	// decide the outcome. $PORT must come through unexpanded.
	options.appStartCommand = "./start-server --port=$PORT";
	for (const Case &c: cases) {
		// Keeps a case without local configuration from reading the file of the case before it. In
		// the first round there is nothing to remove, and the failing unlink() is ignored.
		unlink((appRoot + "/Corvanefile.json").c_str());
		if (c.appLocalConfig != nullptr) {
			writeAppLocalConfig(c.appLocalConfig);
		}
		options.appType = c.appType;
		Config config;
		Json::Value extraArgs;
		spawner.setConfigFromAppPoolOptions(&config, extraArgs, options);
		EXPECT_EQ(c.genericApp, (bool) config.genericApp) << c.name;
		EXPECT_EQ(c.startsUsingWrapper, (bool) config.startsUsingWrapper) << c.name;
		EXPECT_EQ("./start-server --port=$PORT", config.startCommand.toString()) << c.name;
	}
}

TEST_F(SpawnConfigFromOptionsTest, RefusedInput) {
	// Undecodable variables fail the spawn instead of starting the app
	// without them; the value is not repeated.
	options.environmentVariables = "c2VjcmV0!!";
	Config config;
	Json::Value extraArgs;
	try {
		// The exclamation marks lie outside the Base64 alphabet, which is what makes the value
		// undecodable.
		spawner.setConfigFromAppPoolOptions(&config, extraArgs, options);
		ADD_FAILURE() << "undecodable variables accepted";
	} catch (const RuntimeException &e) {
		// Comparing the entire message, instead of searching in it, is what proves that the value
		// was not appended.
		EXPECT_EQ("Unable to decode base64-encoded environment variables", string(e.what()));
	}

	// An unknown type is not started as a wrapped app with a bare command.
	options.environmentVariables = "";
	options.appType = "cobol";
	options.appStartCommand = "./run";
	try {
		// A fresh configuration per attempt keeps texts from a failed one out of the next.
		Config other;
		spawner.setConfigFromAppPoolOptions(&other, extraArgs, options);
		ADD_FAILURE() << "unknown type accepted";
	} catch (const ArgumentException &e) {
		string message = e.what();
		EXPECT_NE(string::npos, message.find("'cobol'")) << message;
		// The message must quote the refused type and also name these supported languages, so that
		// a user can correct the setting.
		for (const char *language: { "ruby", "python", "nodejs", "meteor" }) {
			EXPECT_NE(string::npos, message.find(language)) << message;
		}
	}

	// Corvanefile.json errors propagate.
	options.appType = "";
	// The type was cleared first, so the unknown "cobol" cannot be the cause of the exception
	// expected here.
	writeAppLocalConfig("{ not json");
	Config third;
	EXPECT_THROW(spawner.setConfigFromAppPoolOptions(&third, extraArgs, options), RuntimeException);
}

TEST_F(SpawnConfigFromOptionsTest, ConfigurationOwnsItsTextsAfterAFailure) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "the startup file is only examined as root";
	}
	// As root with user switching and no user, the missing startup file
	// fails the user switching step, after the start command and the
	// variables were set.
	TestSupport::DisposableTexts texts;
	// These option texts live in the disposable store, so they can be destroyed while the
	// configuration is still in use. No config.ru is written in this test, which gives the ENOENT
	// below.
	options.appRoot = texts.add(appRoot);
	options.appType = texts.add("ruby");
	options.ruby = texts.add("/usr/bin/ruby");
	options.userSwitching = true;
	options.environmentVariables = texts.add(base64(string("TOKEN\0s3cret\0", 13)));

	Config config;
	Json::Value extraArgs;
	bool thrown = false;
	try {
		spawner.setConfigFromAppPoolOptions(&config, extraArgs, options);
	} catch (const SystemException &e) {
		thrown = true;
		EXPECT_EQ(ENOENT, e.code());
	}
	// Stops the test if the call succeeded, because the checks below are about a configuration
	// left behind by a failure.
	ASSERT_TRUE(thrown);
	// From here on, a configuration that merely pointed at the option texts would read destroyed
	// memory.
	texts.destroy();

	Journey journey(SPAWN_DIRECTLY, true);
	journey.setStepErrored(SPAWNING_KIT_PREPARATION, true);
	// The first three checks read the configuration through the exception, the last one reads the
	// original directly, so both are covered after the texts are gone.
	SpawnException error(RuntimeException("user switching failed"), journey, &config);
	EXPECT_EQ(loaderCommand("/usr/bin/ruby"), error.getConfig().startCommand.toString());
	EXPECT_EQ("s3cret", error.getConfig().environmentVariables.lookupCopy("TOKEN").toString());
	EXPECT_EQ(appRoot, error.getConfig().appRoot.toString());
	EXPECT_EQ("ruby", config.appType.toString());
}

TEST_F(SpawnConfigFromOptionsTest, BaseHelpers) {
	EXPECT_FALSE(spawner.cleanable());
	EXPECT_EQ(0u, spawner.lastUsed());
	EXPECT_GT(spawner.creationTime, 0u);

	options.raiseInternalError = true;
	try {
		Spawner::possiblyRaiseInternalError(options);
		ADD_FAILURE() << "no internal error";
	} catch (const RuntimeException &e) {
		EXPECT_EQ("An internal error!", string(e.what()));
	}

	// Once the child ignores SIGTERM, a helper that sent just that signal would wait for it
	// without end; SIGKILL cannot be ignored. The _exit() keeps the child from carrying on with
	// the test run.
	pid_t child = fork();
	if (child == 0) {
		signal(SIGTERM, SIG_IGN);
		pause();
		_exit(0);
	}
	Spawner::nonInterruptableKillAndWaitpid(child);
	// waitpid() fails with ECHILD because the helper has already reaped the child. Had it killed
	// without waiting, the call could return the child's pid. Clearing errno first ensures that
	// the code comes from this call.
	errno = 0;
	EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));
	EXPECT_EQ(ECHILD, errno);
}

} // namespace
