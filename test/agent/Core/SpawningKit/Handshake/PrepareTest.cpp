// The handshake preparation: the work directory's tree with its modes and
// owners, the argument files, user resolution, the secrets in the debug
// log, and the charging of the time.
#include "HandshakeFixture.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <Constants.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

class PrepareTest: public HandshakeFixture {
protected:
	// Every entry below `root`, relative, with its kind, mode and owner.
	static void listTree(const string &root, const string &rel, set<string> &out) {
		// A failed ASSERT returns from this call alone, which is also why the function must be
		// void and hands its result back through `out`. A caller further up the recursion goes on
		// with its next entry.
		DIR *dir = opendir((root + rel).c_str());
		ASSERT_NE(nullptr, dir) << root + rel;
		while (struct dirent *ent = readdir(dir)) {
			string name = ent->d_name;
			if (name == "." || name == "..") {
				// Following "." would list the same directory again and again, and ".." would
				// climb out of the tree.
				continue;
			}
			// With `rel` empty at the top, entries start with a slash: "/args" first, then
			// "/args/log_level" one level down. The expected sets are written in the same form.
			string entry = rel + "/" + name;
			out.insert(entry);
			// Just directories are opened. The finish FIFO is listed by name and never opened
			// here.
			if (pathInfo(root + entry).type == S_IFDIR) {
				listTree(root, entry, out);
			}
		}
		closedir(dir);
	}

	// Has to run before newSession() and prepare(), and makes sense only where rootWithTestUsers()
	// held, since the tree is then given to this account.
	void useTestUser() {
		config.user = "cvn_test_a";
		config.group = "cvn_test_a";
	}
};

// Names of the directories expected below /response/steps for a journey that starts through a
// wrapper. Starting a preloader with a wrapper has the same ones, so two cases share this list.
const char *const DIRECT_WRAPPER_STEPS[] = {
	"subprocess_before_first_exec", "subprocess_spawn_env_setupper_before_shell",
	"subprocess_os_shell", "subprocess_spawn_env_setupper_after_shell",
	"subprocess_exec_wrapper", "subprocess_wrapper_preparation",
	"subprocess_app_load_or_exec", "subprocess_listen"
};
// The same journey without a wrapper: subprocess_exec_wrapper and subprocess_wrapper_preparation
// are missing, and must then be missing on disk too.
const char *const DIRECT_GENERIC_STEPS[] = {
	"subprocess_before_first_exec", "subprocess_spawn_env_setupper_before_shell",
	"subprocess_os_shell", "subprocess_spawn_env_setupper_after_shell",
	"subprocess_app_load_or_exec", "subprocess_listen"
};
// A process forked from a running preloader goes through no shell, exec or wrapper step, so its
// tree holds the preloader's own steps and just two of the subprocess.
const char *const FORKED_STEPS[] = {
	"preloader_preparation", "preloader_fork_subprocess", "preloader_send_response",
	"preloader_finish", "subprocess_prepare_after_forking_from_preloader",
	"subprocess_listen"
};

TEST_F(PrepareTest, TreeModesAndOwnersAsRoot) {
	if (!rootWithTestUsers()) {
		GTEST_SKIP() << "needs root and the test users (scripts/setup-test-users.sh)";
	}
	useTestUser();
	struct passwd *pw = getpwnam("cvn_test_a");
	struct group *gr = getgrnam("cvn_test_a");
	// `steps` is what the journey type together with the two flags should produce. It drives both
	// the expected step directories and the expected number of descriptors.
	struct Case {
		const char *name;
		JourneyType type;
		bool generic;
		bool wrapper;
		vector<string> steps;
	} cases[] = {
		{ "direct, wrapper", SPAWN_DIRECTLY, false, true,
		  vector<string>(begin(DIRECT_WRAPPER_STEPS), end(DIRECT_WRAPPER_STEPS)) },
		{ "direct, generic", SPAWN_DIRECTLY, true, false,
		  vector<string>(begin(DIRECT_GENERIC_STEPS), end(DIRECT_GENERIC_STEPS)) },
		{ "preloader start", START_PRELOADER, false, true,
		  vector<string>(begin(DIRECT_WRAPPER_STEPS), end(DIRECT_WRAPPER_STEPS)) },
		{ "through preloader", SPAWN_THROUGH_PRELOADER, false, true,
		  vector<string>(begin(FORKED_STEPS), end(FORKED_STEPS)) },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		config.genericApp = c.generic;
		config.startsUsingWrapper = c.wrapper;
		unique_ptr<HandshakeSession> session = newSession(c.type);
		prepare(*session);
		string root = session->workDir->getPath();
		EXPECT_EQ(pw->pw_uid, session->uid);
		EXPECT_EQ(gr->gr_gid, session->gid);
		EXPECT_EQ(pw->pw_dir, session->homedir);
		EXPECT_EQ(pw->pw_shell, session->shell);

		// listTree() does not report the root itself, so it is checked apart. At this point it
		// still belongs to root, while everything below it already belongs to the application
		// user.
		PathInfo top = pathInfo(root);
		EXPECT_EQ(0700u, top.mode);
		EXPECT_EQ(0u, top.uid);

		// The part of the tree that is the same for each journey. Step directories and argument
		// files are added below, because they depend on the case.
		set<string> expected = { "/args.json", "/args", "/envdump", "/envdump/annotations",
			"/response", "/response/finish", "/response/error", "/response/steps" };
		for (const string &step: c.steps) {
			expected.insert("/response/steps/" + step);
		}
		Json::Value args;
		ASSERT_TRUE(Json::Reader().parse(TestSupport::readFile(root + "/args.json"), args));
		// The argument files are derived from args.json, so a new argument needs no change here.
		// An array or object gets the suffix, as in "/args/environment_variables.json", and a
		// plain value does not, as in "/args/log_level".
		for (const string &key: args.getMemberNames()) {
			bool structured = args[key].isArray() || args[key].isObject();
			expected.insert("/args/" + key + (structured ? ".json" : ""));
		}
		set<string> actual;
		listTree(root, "", actual);
		// Comparing whole sets catches an entry too many as well as one too few.
		EXPECT_EQ(expected, actual);

		for (const string &entry: actual) {
			PathInfo info = pathInfo(root + entry);
			SCOPED_TRACE(entry);
			EXPECT_EQ(pw->pw_uid, info.uid);
			EXPECT_EQ(gr->gr_gid, info.gid);
			// The one FIFO in the tree is singled out by its path. Anything else has to be a
			// directory with mode 0700 or a regular file with mode 0600.
			if (entry == "/response/finish") {
				EXPECT_EQ((mode_t) S_IFIFO, info.type);
				EXPECT_EQ(0600u, info.mode);
			} else if (info.type == S_IFDIR) {
				EXPECT_EQ(0700u, info.mode);
			} else {
				EXPECT_EQ((mode_t) S_IFREG, info.type);
				EXPECT_EQ(0600u, info.mode);
			}
		}
		// The session holds one open descriptor for each step directory, and later reads of the
		// step files go through these.
		EXPECT_EQ(c.steps.size(), session->responseStepDirFds.size());
	}
}

// Checks chosen members of args.json against config and context first, then checks that the files
// below /args say the same as args.json.
TEST_F(PrepareTest, ArgsJsonAgreesWithArgFiles) {
	config.startsUsingWrapper = true;
	config.appRoot = "relative/app";
	config.startupFile = "config.ru";
	config.logLevel = 5;
	config.apiKey = "the-api-key";
	config.environmentVariables.insert("FOO", "bar");
	context->instanceDir = "/var/run/corvane-instance";
	unique_ptr<HandshakeSession> session = newSession();
	Json::Value extra(Json::objectValue);
	// A new key from the caller is passed on, but a key that preparation sets itself wins:
	// "overridden" is lost and CORVANE_VERSION is expected below.
	extra["extra_key"] = "from the spawner";
	extra["corvane_version"] = "overridden";
	prepare(*session, extra);
	string root = session->workDir->getPath();

	Json::Value args;
	ASSERT_TRUE(Json::Reader().parse(TestSupport::readFile(root + "/args.json"), args));
	EXPECT_EQ(locationFile(), args["corvane_root"].asString());
	EXPECT_EQ(CORVANE_VERSION, args["corvane_version"].asString());
	EXPECT_EQ(TestSupport::agentBinary(), args["corvane_agent_path"].asString());
	EXPECT_EQ(resourceLocator->getRubyLibDir(), args["ruby_libdir"].asString());
	EXPECT_EQ(resourceLocator->getNodeLibDir(), args["node_libdir"].asString());
	EXPECT_EQ("standalone", args["integration_mode"].asString());
	EXPECT_EQ(session->result.gupid, args["gupid"].asString());
	// One less than the 108 bytes Linux has for a socket path, which leaves room for the
	// terminating null.
	EXPECT_EQ(107u, args["UNIX_PATH_MAX"].asUInt());
	EXPECT_EQ("the-api-key", args["connect_password"].asString());
	EXPECT_EQ("/var/run/corvane-instance", args["instance_dir"].asString());
	EXPECT_EQ("/var/run/corvane-instance/apps.s", args["socket_dir"].asString());
	EXPECT_EQ("from the spawner", args["extra_key"].asString());
	// Without a value in the config these members are left out altogether, not written as null.
	EXPECT_FALSE(args.isMember("expected_start_port"));
	EXPECT_FALSE(args.isMember("preload_bundler"));
	// The relative root is made absolute before it is written, and the startup file is then
	// resolved against the absolute form.
	string appRoot = absolutizePath("relative/app");
	EXPECT_EQ(appRoot, args["app_root"].asString());
	EXPECT_EQ(appRoot + "/config.ru", args["startup_file"].asString());

	// Each member's file holds its text form, or its styled JSON.
	for (const string &key: args.getMemberNames()) {
		const Json::Value &value = args[key];
		if (value.isArray() || value.isObject()) {
			EXPECT_EQ(value.toStyledString(), TestSupport::readFile(root + "/args/" + key + ".json"));
		} else {
			EXPECT_EQ(HandshakePrepare::argValueAsText(value),
				TestSupport::readFile(root + "/args/" + key)) << key;
		}
	}
	// The loop above uses argValueAsText() for its own expectation, so it would not notice a
	// changed text form. These literals pin the bytes an application reads.
	EXPECT_EQ("true", TestSupport::readFile(root + "/args/starts_using_wrapper"));
	EXPECT_EQ("5", TestSupport::readFile(root + "/args/log_level"));
	EXPECT_EQ("{\n\t\"FOO\" : \"bar\"\n}\n",
		TestSupport::readFile(root + "/args/environment_variables.json"));
}

TEST_F(PrepareTest, ArgTextForms) {
	EXPECT_EQ("", HandshakePrepare::argValueAsText(Json::Value()));
	EXPECT_EQ("-3", HandshakePrepare::argValueAsText(Json::Value(-3)));
	// 4000000000 lies above the signed 32-bit maximum of 2147483647, so it would come out negative
	// if unsigned values took the signed path.
	EXPECT_EQ("4000000000", HandshakePrepare::argValueAsText(Json::Value(4000000000u)));
	EXPECT_EQ("1.500000", HandshakePrepare::argValueAsText(Json::Value(1.5)));
	EXPECT_EQ("false", HandshakePrepare::argValueAsText(Json::Value(false)));
	EXPECT_EQ("text", HandshakePrepare::argValueAsText(Json::Value("text")));
}

TEST_F(PrepareTest, DebugLineNeverShowsTheSecrets) {
	// The three values share the word "sekrit", so a single search of the log finds a leak of any
	// of them. The group UUID has no masked form checked below; it just must not appear.
	config.apiKey = "sekrit-api-key";
	config.groupUuid = "sekrit-group-uuid";
	config.environmentVariables.insert("PASSWORD", "sekrit-env-value");
	unique_ptr<HandshakeSession> session = newSession();
	prepare(*session);

	string log = logSinceStart();
	size_t pos = log.find("[App spawn arg] ");
	ASSERT_NE(string::npos, pos) << log;
	EXPECT_EQ(string::npos, log.find("sekrit")) << log;
	// The key stays and its whole value is replaced. For the environment that means a plain string
	// in place of the object, so variable names are hidden along with their values.
	EXPECT_NE(string::npos, log.find("\"connect_password\" : \"<SECRET>\"", pos));
	EXPECT_NE(string::npos, log.find("\"environment_variables\" : \"<SECRET>\"", pos));
	// The application gets them.
	string args = TestSupport::readFile(session->workDir->getPath() + "/args.json");
	EXPECT_NE(string::npos, args.find("sekrit-api-key"));
	EXPECT_NE(string::npos, args.find("sekrit-env-value"));
}

TEST_F(PrepareTest, NumericUserGivesOneWarning) {
	if (!rootWithTestUsers()) {
		GTEST_SKIP() << "needs root: the tree is given to the numeric user";
	}
	// The test needs an ID without an account. If one existed, the home directory would not be
	// empty and no warning would be logged.
	ASSERT_EQ(nullptr, getpwuid(54321));
	config.user = "54321";
	config.group = "54322";
	unique_ptr<HandshakeSession> session = newSession();
	prepare(*session);
	EXPECT_EQ(54321u, session->uid);
	EXPECT_EQ(54322u, session->gid);
	EXPECT_EQ("", session->homedir);
	EXPECT_EQ(54321u, pathInfo(session->workDir->getPath() + "/args.json").uid);
	string log = logSinceStart();
	string warning = "OS user account '54321' does not exist. Will assume that this is a UID.";
	// The second search starts one character after the first hit, so it succeeds only if the
	// warning was logged twice.
	size_t first = log.find(warning);
	ASSERT_NE(string::npos, first);
	EXPECT_EQ(string::npos, log.find(warning, first + 1));
	EXPECT_NE(string::npos, log.find("OS group account '54322' does not exist. Will assume that this is a GID."));
}

TEST_F(PrepareTest, UnknownUserOrGroupFailsThePreparation) {
	// Each case breaks one name. A nullptr stands for the valid name of the current account, so
	// that the failure can come from nowhere else.
	struct Case { const char *user; const char *group; const char *message; } cases[] = {
		{ "no_such_user_x", nullptr, "OS user account 'no_such_user_x' does not exist" },
		{ nullptr, "no_such_group_x", "OS group account 'no_such_group_x' does not exist" },
	};
	for (const Case &c: cases) {
		config.user = c.user != nullptr ? StaticString(c.user) : StaticString(userName);
		config.group = c.group != nullptr ? StaticString(c.group) : StaticString(groupName);
		unique_ptr<HandshakeSession> session = newSession();
		SpawnException e = catchSpawnException([&]() { prepare(*session); });
		EXPECT_EQ(SPAWNING_KIT_PREPARATION, e.getJourney().getFirstFailedStep());
		EXPECT_EQ(STEP_ERRORED, session->journey.getStepInfo(SPAWNING_KIT_PREPARATION).state);
		EXPECT_EQ(INTERNAL_ERROR, e.getErrorCategory());
		EXPECT_NE(string::npos, e.getSummary().find(c.message)) << e.getSummary();
		// The failure leaves no work directory in the session.
		EXPECT_EQ(nullptr, session->workDir.get());
	}
}

TEST_F(PrepareTest, TimeIsChargedToTheBudget) {
	// With the clock standing still, nothing is charged.
	SystemTime::forceMonotonicUsec(1000000000);
	{
		// The session lives and ends inside the block, while the clock is still held. The budget
		// must come out at its full 90000000 microseconds, or 90 seconds.
		unique_ptr<HandshakeSession> session = newSession();
		prepare(*session);
		EXPECT_EQ(90000000ull, session->timeoutUsec);
	}
	SystemTime::releaseMonotonic();

	// A budget already spent stays at 0, it does not wrap.
	unique_ptr<HandshakeSession> session = newSession();
	// The clock runs again here, so preparation takes some real time. The budget is unsigned, and
	// taking even one microsecond from 0 would turn it into a huge one.
	session->timeoutUsec = 0;
	prepare(*session);
	EXPECT_EQ(0ull, session->timeoutUsec);
}

} // anonymous namespace
