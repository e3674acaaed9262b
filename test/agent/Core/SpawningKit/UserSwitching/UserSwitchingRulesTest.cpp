// User switching rules with the real user database: as root with the test
// accounts (cvn_test_a, cvn_test_b, cvn_test_grp, from
// scripts/setup-test-users.sh), and as an ordinary user in a child process
// that switched to a test account.
#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Core/SpawningKit/UserSwitchingRules.h>
#include <Exceptions.h>
#include <TestSupport.h>

using namespace SpawningKit;
using namespace std;

namespace {

// An unknown name gives (uid_t) -1, the marker that SetUp() checks for; gidOf() does the same for
// groups.
uid_t
uidOf(const char *name) {
	struct passwd *pw = getpwnam(name);
	return pw == nullptr ? (uid_t) -1 : pw->pw_uid;
}

gid_t
gidOf(const char *name) {
	struct group *gr = getgrnam(name);
	return gr == nullptr ? (gid_t) -1 : gr->gr_gid;
}

class UserSwitchingRulesTest: public ::testing::Test {
protected:
	WrapperRegistry::Registry registry;
	TestSupport::TempDir dir;
	string appRoot;
	bool haveTestUsers;

	void SetUp() override {
		// The registry is finalized before a test hands it to prepareUserSwitching(), which looks
		// up the startup file of a type in it.
		registry.finalize();
		appRoot = dir.file("app");
		mkdir(appRoot.c_str(), 0755);
		// "nobody" is part of the condition because AsRoot reads its record without a further
		// check.
		haveTestUsers = uidOf("cvn_test_a") != (uid_t) -1 && uidOf("cvn_test_b") != (uid_t) -1
			&& gidOf("cvn_test_grp") != (gid_t) -1 && uidOf("nobody") != (uid_t) -1;
	}

	// A file under the app root with the given owner.
	string makeFile(const string &name, uid_t uid, gid_t gid) {
		string path = appRoot + "/" + name;
		TestSupport::writeFile(path, "");
		// Giving a file to another account needs root, so the tests that call this skip themselves
		// otherwise.
		EXPECT_EQ(0, chown(path.c_str(), uid, gid));
		return path;
	}
};

// An empty user or group means that none was requested, which leaves the choice to the startup
// file's owner or the defaults. The startup file is not part of the set; AsRoot adds it per case.
struct OptionSet {
	const char *appType;
	const char *user;
	const char *group;
	const char *defaultUser;
	const char *defaultGroup;
	bool userSwitching;
};

ApplicationPool2::Options
makeOptions(const string &appRoot, const OptionSet &s) {
	ApplicationPool2::Options options;
	options.appRoot = appRoot;
	options.appType = s.appType;
	options.user = s.user;
	options.group = s.group;
	options.defaultUser = s.defaultUser;
	options.defaultGroup = s.defaultGroup;
	options.userSwitching = s.userSwitching;
	return options;
}

TEST_F(UserSwitchingRulesTest, AsRoot) {
	if (geteuid() != 0 || !haveTestUsers) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	uid_t a = uidOf("cvn_test_a"), b = uidOf("cvn_test_b");
	gid_t aGid = gidOf("cvn_test_a"), bGid = gidOf("cvn_test_b");
	gid_t grp = gidOf("cvn_test_grp"), nogroup = getpwnam("nobody")->pw_gid;
	// The name of this group differs between systems, so it is looked up instead of being written
	// into the cases.
	string nogroupName = getgrgid(nogroup)->gr_name;

	// Each type has its own startup file, so the type in a case also picks the owner: ruby means
	// cvn_test_a, python root, and nodejs cvn_test_b with a gid that has no group entry.
	makeFile("config.ru", a, aGid);
	makeFile("corvane_wsgi.py", 0, 0);
	makeFile("app.js", b, 54321);
	// Link and target get different owners, so the result tells which one was examined: cvn_test_a
	// for the link, cvn_test_b for the target. lchown() is needed because chown() would follow the
	// link and change the target.
	string target = makeFile("target.ru", b, bGid);
	string link = appRoot + "/link.ru";
	ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
	ASSERT_EQ(0, lchown(link.c_str(), a, aGid));

	struct Case {
		const char *name;
		OptionSet setup;
		const char *startupFile;
		const char *expectUser;
		// long long takes both gid_t variables and plain numbers in the braces without narrowing;
		// the value is cast back for the comparison.
		long long expectGid;
		const char *expectGroupname;
	} cases[] = {
		{ "switching off ignores 'user'", { "ruby", "cvn_test_a", "", "nobody", "", false },
			"", "nobody", nogroup, nogroupName.c_str() },
		{ "owner of the startup file", { "ruby", "", "", "nobody", "", true },
			"", "cvn_test_a", aGid, "cvn_test_a" },
		{ "root-owned startup file: default user and group", { "python", "", "", "nobody", "", true },
			"", "nobody", nogroup, nogroupName.c_str() },
		{ "nonexistent user falls back silently", { "ruby", "no_such_user_cvn", "", "nobody", "", true },
			"", "nobody", nogroup, nogroupName.c_str() },
		{ "named user and supplementary group", { "ruby", "cvn_test_a", "cvn_test_grp", "nobody", "", true },
			"", "cvn_test_a", grp, "cvn_test_grp" },
		{ "group root is replaced by the default group", { "ruby", "cvn_test_b", "root", "nobody", "", true },
			"", "cvn_test_b", nogroup, nogroupName.c_str() },
		{ "!STARTUP_FILE! with a gid without group entry", { "nodejs", "", "!STARTUP_FILE!", "nobody", "", true },
			"app.js", "cvn_test_b", nogroup, nogroupName.c_str() },
		{ "!STARTUP_FILE! with a known gid", { "ruby", "", "!STARTUP_FILE!", "nobody", "", true },
			"", "cvn_test_a", aGid, "cvn_test_a" },
		{ "numeric default group without entry", { "ruby", "cvn_test_a", "no_such_group_cvn", "nobody", "12345", true },
			"", "cvn_test_a", 12345, "12345" },
		{ "symbolic link: the link's owner decides", { "ruby", "", "", "nobody", "", true },
			"link.ru", "cvn_test_a", aGid, "cvn_test_a" },
	};
	for (const Case &c: cases) {
		ApplicationPool2::Options options = makeOptions(appRoot, c.setup);
		// An empty startup file leaves the choice to the type, as for ruby, which then uses
		// config.ru.
		options.startupFile = c.startupFile;
		UserSwitchingInfo info = prepareUserSwitching(options, registry);
		// This holds for the first case too, although its userSwitching is off: a root process
		// still lowers its privileges, to the default user "nobody".
		EXPECT_TRUE(info.enabled) << c.name;
		EXPECT_EQ(c.expectUser, info.username) << c.name;
		EXPECT_EQ(uidOf(c.expectUser), info.uid) << c.name;
		EXPECT_EQ((gid_t) c.expectGid, info.gid) << c.name;
		EXPECT_EQ(c.expectGroupname, info.groupname) << c.name;
		EXPECT_STREQ(c.expectUser, info.userEntry.pw_name) << c.name;
	}

	// Without type the app root itself is the startup file.
	ASSERT_EQ(0, chown(appRoot.c_str(), b, bGid));
	// The app root now belongs to cvn_test_b while config.ru in it belongs to cvn_test_a, so this
	// result can come from the directory alone.
	UserSwitchingInfo info = prepareUserSwitching(makeOptions(appRoot,
		{ "", "", "", "nobody", "", true }), registry);
	EXPECT_EQ("cvn_test_b", info.username);
	EXPECT_EQ(bGid, info.gid);

	// The record stays valid in copies after the original is gone.
	UserSwitchingInfo copy;
	{
		UserSwitchingInfo original = prepareUserSwitching(makeOptions(appRoot,
			{ "", "", "", "nobody", "", true }), registry);
		// The block ends the original's life before the copy is read. If the copied pw_name still
		// pointed into the original's storage, the check below would read freed memory.
		copy = original;
	}
	EXPECT_STREQ("cvn_test_b", copy.userEntry.pw_name);
}

TEST_F(UserSwitchingRulesTest, AsRootFailures) {
	if (geteuid() != 0 || !haveTestUsers) {
		GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
	}
	makeFile("config.ru", uidOf("cvn_test_a"), gidOf("cvn_test_a"));
	makeFile("corvane_wsgi.py", 0, 0);
	// In the first case user and group both exist, yet the empty default group has to be derived
	// from the default user, whose lookup fails. In the third, the root-owned Python file leads to
	// the missing default user; its default group is set, so that the user is what fails.
	struct Case {
		const char *name;
		OptionSet setup;
		const char *message;
	} cases[] = {
		{ "missing default user while the default group is derived",
			{ "ruby", "cvn_test_a", "cvn_test_a", "no_such_default_cvn", "", true },
			"Cannot get user database entry for username 'no_such_default_cvn'" },
		{ "non-numeric default group without entry",
			{ "ruby", "cvn_test_a", "no_such_group_cvn", "nobody", "no_such_group_cvn2", true },
			"Cannot determine a group to lower privilege to" },
		{ "no user at all",
			{ "python", "", "", "no_such_default_cvn", "cvn_test_grp", true },
			"Cannot determine a user to lower privilege to" },
	};
	for (const Case &c: cases) {
		try {
			prepareUserSwitching(makeOptions(appRoot, c.setup), registry);
			ADD_FAILURE() << c.name << ": no exception";
		} catch (const RuntimeException &e) {
			EXPECT_EQ(c.message, string(e.what())) << c.name;
		}
	}

	// A missing startup file is an lstat() failure, not a fallback.
	string missing = appRoot + "/app.js";
	try {
		// app.js was not created in this test, and a valid default user is given, so a silent
		// fallback to "nobody" would show up as a missing exception.
		prepareUserSwitching(makeOptions(appRoot, { "nodejs", "", "", "nobody", "", true }), registry);
		ADD_FAILURE() << "no exception for a missing startup file";
	} catch (const SystemException &e) {
		EXPECT_EQ(ENOENT, e.code());
		EXPECT_EQ("Cannot lstat(\"" + missing + "\")", e.brief());
	}
}

// Runs prepareUserSwitching() in a child that switched to `uid`/`gid` and
// returns "enabled username groupname uid gid" or "error: <message>".
string
describeAs(uid_t uid, gid_t gid, const ApplicationPool2::Options &options,
	const WrapperRegistry::Registry &registry)
{
	// The pipe has to exist before fork() so that both processes share it.
	int fds[2];
	EXPECT_EQ(0, pipe(fds));
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		string result;
		// Groups and gid are changed first, because after setuid() the process has lost the right
		// to change them. The switch cannot be undone, which is why it happens in a child.
		if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
			result = "error: cannot switch user";
		} else {
			try {
				UserSwitchingInfo info = prepareUserSwitching(options, registry);
				result = string(info.enabled ? "enabled " : "disabled ") + info.username + " "
					+ info.groupname + " " + to_string(info.uid) + " " + to_string(info.gid);
			} catch (const std::exception &e) {
				result = string("error: ") + e.what();
			}
		}
		ssize_t ignored = write(fds[1], result.data(), result.size());
		(void) ignored;
		// Leaves at once, so the child does not return into the copied test run.
		_exit(0);
	}
	// The parent must close its own write end, or read() would not report the end of the data
	// after the child has exited.
	close(fds[1]);
	string output;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
		output.append(buf, n);
	}
	close(fds[0]);
	int status;
	// Waiting comes after reading, so a child blocked on a full pipe could not hang the test.
	EXPECT_EQ(pid, waitpid(pid, &status, 0));
	return output;
}

TEST_F(UserSwitchingRulesTest, AsOrdinaryUser) {
	if (geteuid() != 0 || !haveTestUsers) {
		GTEST_SKIP() << "needs root (to become a test user) and the test users";
	}
	uid_t a = uidOf("cvn_test_a");
	gid_t aGid = gidOf("cvn_test_a"), grp = gidOf("cvn_test_grp");
	// The options are not consulted: not even a missing startup file or
	// default user matters.
	ApplicationPool2::Options options = makeOptions(appRoot,
		{ "nodejs", "cvn_test_b", "cvn_test_b", "no_such_default_cvn", "", true });
	// The options ask for cvn_test_b, but the process's own account is expected. In the second
	// call the gid changes to that of cvn_test_grp while the group name stays cvn_test_a.
	EXPECT_EQ("disabled cvn_test_a cvn_test_a " + to_string(a) + " " + to_string(aGid),
		describeAs(a, aGid, options, registry));
	// The effective gid, not the record's primary one.
	EXPECT_EQ("disabled cvn_test_a cvn_test_a " + to_string(a) + " " + to_string(grp),
		describeAs(a, grp, options, registry));
	// Uid 54321 is expected to have no user entry, so the lookup of the process's own account
	// fails.
	EXPECT_EQ("error: Cannot get user database entry for user UID 54321; it looks like "
		"your system's user database is broken, please fix it.",
		describeAs(54321, 54321, options, registry));
}

} // namespace
