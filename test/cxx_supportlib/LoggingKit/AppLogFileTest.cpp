// An application's own log file as root: written only when the file is the
// application user's own, however its path was swapped; one descriptor kept
// until the logs are reopened; one message per group and cause.
#include <gtest/gtest.h>
#include <LoggingKit/LoggingKit.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include "LogTestSupport.h"

using namespace LoggingKit;

namespace {

const char APP_USER[] = "cvn_test_a";
const char OTHER_USER[] = "cvn_test_b";

// Moves on by one character after each match, so overlapping matches count too.
size_t
countOf(const std::string &haystack, const std::string &needle) {
	size_t count = 0;
	for (size_t pos = haystack.find(needle); pos != std::string::npos;
	     pos = haystack.find(needle, pos + 1))
	{
		count++;
	}
	return count;
}

struct LoggingKitAppLogFileTest: public testing::Test {
	TestSupport::TempDir dir;
	std::string agentLogFile = dir.file("agent.log");
	uid_t appUid = 0, otherUid = 0;
	gid_t appGid = 0, otherGid = 0;

	void SetUp() override {
		// getpwnam() returns static storage: one user at a time.
		struct passwd *user = getpwnam(APP_USER);
		// The tests give files to other users and have the logger act as the application's user,
		// which takes root; without root or the users they are skipped.
		if (geteuid() != 0 || user == nullptr || getpwnam(OTHER_USER) == nullptr) {
			GTEST_SKIP() << "needs root and the test users of scripts/setup-test-users.sh";
		}
		// Looked up again because the search for OTHER_USER above may have overwritten what the
		// pointer refers to.
		user = getpwnam(APP_USER);
		appUid = user->pw_uid;
		appGid = user->pw_gid;
		user = getpwnam(OTHER_USER);
		otherUid = user->pw_uid;
		otherGid = user->pw_gid;
		// The test users must be able to pass through this root-owned directory. Otherwise each
		// open made as one of them would fail here, before reaching the condition under test.
		chmod(dir.path().c_str(), 0755);
	}

	Json::Value config() {
		Json::Value config(Json::objectValue);
		config["target"] = agentLogFile;
		config["redirect_stderr"] = false;
		return config;
	}

	// Uses EXPECT since the ASSERT macros need a function returning void; a failure is recorded
	// and the test goes on.
	std::string makeDir(const std::string &name, uid_t uid, gid_t gid) {
		std::string path = dir.file(name);
		EXPECT_EQ(0, mkdir(path.c_str(), 0755));
		EXPECT_EQ(0, chown(path.c_str(), uid, gid));
		return path;
	}

	void makeFile(const std::string &path, uid_t uid, gid_t gid, mode_t mode,
		const std::string &content = "")
	{
		TestSupport::writeFile(path, content);
		EXPECT_EQ(0, chown(path.c_str(), uid, gid));
		// Set explicitly, so that the umask cannot take away bits such as the 0666 some tests
		// depend on.
		EXPECT_EQ(0, chmod(path.c_str(), mode));
	}

	// The number and the channel name give the "App 1234 output: " prefix that the tests search
	// for. The caller's pointer has to keep the file alive during the call.
	void log(const AppLogFilePtr &file, const std::string &group, const std::string &line) {
		logAppOutput(HashedStaticString(group), 1234, "output", line.data(), line.size(),
			file.get());
	}

	std::string agentLog() {
		return TestSupport::readFile(agentLogFile);
	}
};

} // namespace


// Lines one and two end up in the renamed file and line three in the new one, because the
// descriptor changes at the reopening and not at the rename.
TEST_F(LoggingKitAppLogFileTest, TheUsersOwnFileKeepsOneDescriptorUntilReopened) {
	InstalledLogContext installed(config());
	std::string logDir = makeDir("log", appUid, appGid);
	std::string path = logDir + "/app.log";
	makeFile(path, appUid, appGid, 0600);

	AppLogFilePtr file = acquireAppLogFile("own", path, appUid, appGid);
	ASSERT_EQ(file, acquireAppLogFile("own", path, appUid, appGid))
		<< "the group's readers share one file";
	log(file, "own", "one");
	// Rotation: the file is renamed and a new one put in its place.
	ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
	makeFile(path, appUid, appGid, 0600);
	log(file, "own", "two");
	reopenAppLogFiles();
	log(file, "own", "three");

	EXPECT_EQ("App 1234 output: one\nApp 1234 output: two\n",
		TestSupport::readFile(path + ".1"));
	EXPECT_EQ("App 1234 output: three\n", TestSupport::readFile(path));
	EXPECT_EQ(1u, countOf(agentLog(), "App 1234 output: three\n"))
		<< "the agent's log receives every line too";
	EXPECT_EQ(std::string::npos, agentLog().find("Logging for App file"));
	// No user has the ID -1, so this call changes nothing and returns the current filesystem user
	// ID, which must be root's 0 again.
	EXPECT_EQ(0, setfsuid((uid_t) -1)) << "this thread's identity was restored";
}

// Each case leads the configured path to something other than a plain file of the application's
// user. The line must then be kept out of that file, reach the agent's log all the same, and have
// its refusal explained once.
TEST_F(LoggingKitAppLogFileTest, OnlyTheUsersOwnFileIsWritten) {
	InstalledLogContext installed(config());
	std::string otherDir = makeDir("other", otherUid, otherGid);
	std::string victim = otherDir + "/app.log";
	// Writable by everybody, so the permission bits would let the application's user in and the
	// refusal has to come from the checks on the file.
	makeFile(victim, otherUid, otherGid, 0666, "private\n");
	std::string rootFile = dir.file("root.log");
	makeFile(rootFile, 0, 0, 0666);

	struct Case {
		const char *name;
		// Prepares the app's directory `appDir`; returns the configured path.
		std::function<std::string(const std::string &appDir)> prepare;
		// After "denied. ", or for a failed open its "Error: " part.
		const char *message;
		// The ID -1 stands for an unknown user; the group ID passed along is then -1 as well.
		uid_t uid;
	};
	const std::string denied = "Logging for App file: ";
	std::vector<Case> cases = {
		{ "a directory swapped for a link", [&](const std::string &appDir) {
			// Makes a proper directory first and then puts a link in its place, so that the same
			// path now leads into the other user's directory.
			mkdir((appDir + "/log").c_str(), 0755);
			chown((appDir + "/log").c_str(), appUid, appGid);
			rename((appDir + "/log").c_str(), (appDir + "/log.old").c_str());
			symlink(otherDir.c_str(), (appDir + "/log").c_str());
			return appDir + "/log/app.log";
		}, "Please check App file owner.", appUid },
		{ "a link as the last component", [&](const std::string &appDir) {
			symlink(victim.c_str(), (appDir + "/app.log").c_str());
			return appDir + "/app.log";
		}, "It is a symbolic link.", appUid },
		{ "a hard link to another user's file", [&](const std::string &appDir) {
			link(victim.c_str(), (appDir + "/app.log").c_str());
			return appDir + "/app.log";
		}, "It has more than one link.", appUid },
		{ "a root-owned file", [&](const std::string &appDir) {
			link(rootFile.c_str(), (appDir + "/app.log").c_str());
			// Leaves the file with a single link, so that it is refused for its owner and not for
			// its link count.
			unlink(rootFile.c_str());
			return appDir + "/app.log";
		}, "Please check App file owner.", appUid },
		{ "a FIFO", [&](const std::string &appDir) {
			// The expected text is that of ENXIO, which a non-blocking open for writing gives on a
			// FIFO without a reader. A blocking open would hang the logger instead.
			mkfifo((appDir + "/app.log").c_str(), 0666);
			chown((appDir + "/app.log").c_str(), appUid, appGid);
			return appDir + "/app.log";
		}, "Error: No such device or address", appUid },
		{ "an unknown user", [&](const std::string &appDir) {
			// The file itself is in order here; only the missing user ID stands in the way.
			makeFile(appDir + "/app.log", appUid, appGid, 0600);
			return appDir + "/app.log";
		}, "The application's user is unknown.", (uid_t) -1 },
	};

	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Every case has its own group name and directory, since all cases share one agent log and
		// their messages are counted there.
		std::string group = std::string("group of ") + c.name;
		std::string appDir = makeDir(group, appUid, appGid);
		std::string path = c.prepare(appDir);
		AppLogFilePtr file = acquireAppLogFile(group, path, c.uid, c.uid == (uid_t) -1
			? (gid_t) -1 : appGid);
		log(file, group, "first line of " + group);
		// Another process of the group tries again, but says nothing new.
		file = acquireAppLogFile(group, path, c.uid, c.uid == (uid_t) -1
			? (gid_t) -1 : appGid);
		log(file, group, "second line of " + group);
		// Reopening tries the path once more, and the third line must not repeat the explanation
		// either.
		reopenAppLogFiles();
		log(file, group, "third line of " + group);

		std::string agent = agentLog();
		// A failed open and a refusal after opening are worded differently; the "Error: " prefix
		// of the expected text selects the form.
		std::string message = strncmp(c.message, "Error: ", 7) == 0
			? "opening file: " + path + " for logging " + group + " failed. " + c.message
			: denied + path + " denied. " + c.message;
		EXPECT_EQ(1u, countOf(agent, message + "\n")) << agent;
		for (const char *which: { "first", "second", "third" }) {
			EXPECT_EQ(1u, countOf(agent, std::string("App 1234 output: ") + which
				+ " line of " + group + "\n"));
		}
	}
	// Three of the cases led to this file, by a directory link, a file link and a hard link, and
	// none may have added to it.
	EXPECT_EQ("private\n", TestSupport::readFile(victim));

	// The user's own file behind a link in a directory the user cannot
	// reach is refused by the kernel, as it would be for the user.
	std::string closedDir = makeDir("closed", otherUid, otherGid);
	// Root could pass through this directory, but the application's user cannot. The "Permission
	// denied" below therefore shows that the open was made with the user's rights, even though the
	// file at the end belongs to that user.
	chmod(closedDir.c_str(), 0700);
	std::string hidden = closedDir + "/app.log";
	makeFile(hidden, appUid, appGid, 0600);
	std::string appDir = makeDir("hidden-link", appUid, appGid);
	symlink(closedDir.c_str(), (appDir + "/log").c_str());
	AppLogFilePtr file = acquireAppLogFile("hidden", appDir + "/log/app.log", appUid, appGid);
	log(file, "hidden", "not for the closed directory");
	EXPECT_EQ("", TestSupport::readFile(hidden));
	EXPECT_EQ(1u, countOf(agentLog(), "opening file: " + appDir
		+ "/log/app.log for logging hidden failed. Error: Permission denied\n"));
}
