/*
 * Tests the steps that prepare the watchdog process: session and background handling, the check
 * for a running instance, pid and report files, the working directory and the change of user.
 * Steps that would alter the test process for good run in a child, which sends its findings back
 * as text for the parent to compare. Steps that touch only files mostly run in the test process,
 * on a temporary directory. Configurations are small JSON objects, often with the single key that
 * the step reads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <json/json.h>

#include <Exceptions.h>
#include <Watchdog/ProcessPreparation.h>
#include <Watchdog/StarterChannel.h>

#include "TestSupport.h"
#include "WatchdogTestSupport.h"

using namespace std;
using namespace TestSupport;
using namespace WatchdogTestSupport;
using namespace Watchdog;

namespace {

Json::Value
configWith(const char *key, const Json::Value &value) {
	Json::Value config(Json::objectValue);
	config[key] = value;
	return config;
}

Json::Value
stringList(const vector<string> &items) {
	Json::Value list(Json::arrayValue);
	for (const string &item: items) {
		list.append(item);
	}
	return list;
}

string
currentDir() {
	char buf[PATH_MAX];
	return getcwd(buf, sizeof(buf)) ? string(buf) : string("(getcwd failed)");
}

// The value of a "Name:\t..." line of /proc/self/status.
string
statusLine(const string &name) {
	istringstream status(readFile("/proc/self/status"));
	string line;
	while (getline(status, line)) {
		// The colon is part of the comparison, so a longer field name with the same beginning does
		// not match.
		if (line.compare(0, name.size() + 1, name + ":") == 0) {
			// Skips the name, the colon and the tab. For `Uid` that is five characters, which
			// leaves the tab-separated IDs.
			return line.substr(name.size() + 2);
		}
	}
	return string();
}

set<gid_t>
groupsOf(const char *user) {
	struct passwd *pw = getpwnam(user);
	gid_t groups[64];
	int count = 64;
	// The result includes the primary group passed in, and `count` is set to the number of groups
	// found. Returning a set makes order and duplicates irrelevant when comparing with /proc.
	getgrouplist(user, pw->pw_gid, groups, &count);
	return set<gid_t>(groups, groups + count);
}

set<gid_t>
parseGroups(const string &text) {
	set<gid_t> result;
	istringstream in(text);
	gid_t gid;
	while (in >> gid) {
		result.insert(gid);
	}
	return result;
}

// True once `pid` (our child) has ended and waits to be reaped.
bool
waitUntilZombie(pid_t pid) {
	// Polls up to 500 times with 10 ms pauses, so it gives up after about five seconds.
	for (int i = 0; i < 500; i++) {
		siginfo_t info;
		// With WNOHANG, waitid() also returns 0 when the child has not ended yet. Only a changed
		// `si_pid` tells the two cases apart, so it has to start at zero.
		info.si_pid = 0;
		// WNOWAIT leaves the child unreaped, so it is still a zombie when the caller goes on to
		// use its PID.
		if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
			return true;
		}
		usleep(10000);
	}
	return false;
}

} // namespace


/***** Sessions and daemonising *****/

TEST(ProcessPreparationTest, SetsidMakesASessionLeaderOnlyWhenAsked) {
	ChildResult result = runInChild([]() {
		// The child starts in a session it does not lead, so leadership after this call could only
		// come from the call itself.
		maybeSetsid(configWith("setsid", false));
		if (getsid(0) == getpid()) {
			return string("a session without being asked");
		}
		maybeSetsid(configWith("setsid", true));
		return getsid(0) == getpid() ? string() : string("no new session");
	});
	EXPECT_EQ("", result.report);
}

// Two processes answer here. The starter stays behind in maybeDaemonize() and supplies the exit
// status, while the background process returns from it, writes the pid file, reports readiness and
// supplies the text. The status is therefore 0 only if the readiness message reached the starter.
TEST(ProcessPreparationTest, DaemonizeLeavesTheStarterWithStatus0OnceReadyAndTheBackgroundPidInThePidFile) {
	TempDir dir;
	string pidFile = dir.file("watchdog.pid");
	Json::Value config(Json::objectValue);
	config["daemonize"] = true;
	config["setsid"] = true;
	config["watchdog_pid_file"] = pidFile;
	ChildResult result = runInChild([&]() {
		maybeSetsid(config);
		// Noted before daemonising, so that the background process can show it has moved on to
		// another session.
		pid_t firstSession = getsid(0);
		maybeDaemonize(config);
		// Only the background process gets here.
		createPidFile(config);
		char stdinTarget[PATH_MAX] = "";
		// One byte is held back because readlink() does not terminate the text; the zero is added
		// below.
		ssize_t n = readlink("/proc/self/fd/0", stdinTarget, sizeof(stdinTarget) - 1);
		if (n > 0) {
			stdinTarget[n] = '\0';
		}
		reportReadyToStarter();
		// to_string() turns the comparisons into `1` or `0`, and the spaces let the parent split
		// the report with `>>`.
		return to_string(getpid()) + " " + to_string(getsid(0) == getpid())
			+ " " + to_string(firstSession != getsid(0)) + " " + stdinTarget;
	});
	EXPECT_TRUE(result.exitedWith(0));
	istringstream report(result.report);
	string pid, leader, newSession, stdinTarget;
	report >> pid >> leader >> newSession >> stdinTarget;
	EXPECT_EQ(pid, readFile(pidFile));
	EXPECT_EQ("1", leader) << "the background process leads its own session";
	EXPECT_EQ("1", newSession) << "a session of its own, not the first one";
	EXPECT_EQ("/dev/null", stdinTarget);
}

TEST(ProcessPreparationTest, DaemonizeLeavesTheStarterWithStatus1WhenTheBackgroundStartFails) {
	ChildResult result = runInChild([]() {
		maybeDaemonize(configWith("daemonize", true));
		// The background process ends without reporting readiness, as
		// after a failed start.
		return string("background");
	});
	EXPECT_TRUE(result.exitedWith(1));
	EXPECT_EQ("background", result.report);
}

TEST(ProcessPreparationTest, NoDaemonizingUnlessAsked) {
	pid_t pid = getpid();
	// Runs in the test process itself: had it gone to the background, the PID compared below would
	// differ. A false value and a missing key must both leave it alone.
	maybeDaemonize(configWith("daemonize", false));
	maybeDaemonize(Json::Value(Json::objectValue));
	EXPECT_EQ(pid, getpid());
}


/***** A second watchdog on the same pid file *****/

TEST(ProcessPreparationTest, LivePidFileRefusesTheStartDeadOrOwnOrZombieDoesNot) {
	TempDir dir;
	string pidFile = dir.file("watchdog.pid");
	Json::Value config = configWith("watchdog_pid_file", pidFile);

	pid_t zombie = fork();
	ASSERT_NE(-1, zombie);
	if (zombie == 0) {
		// _exit() skips the exit handlers and stream buffers that the child inherited from the
		// test process.
		_exit(0);
	}
	// Killed but not reaped yet: its pid file names nothing alive.
	ASSERT_TRUE(waitUntilZombie(zombie));
	pid_t sleeper = fork();
	ASSERT_NE(-1, sleeper);
	if (sleeper == 0) {
		// Keeps the process alive as the running watchdog until the SIGKILL near the end of the
		// test.
		pause();
		_exit(0);
	}

	writeFile(pidFile, to_string(sleeper));
	try {
		refuseIfAnotherWatchdogRuns(config);
		ADD_FAILURE() << "a live watchdog's pid file was taken";
	} catch (const RuntimeException &e) {
		EXPECT_EQ("Another watchdog (PID " + to_string(sleeper)
			+ ") is already running with the pid file " + pidFile, string(e.what()));
	}
	EXPECT_EQ(to_string(sleeper), readFile(pidFile)) << "refused before touching it";

	// None of these may block a start. A zombie still answers a kill() probe with signal 0, so
	// such a probe alone would take it for a live process. To kill(), 0 and -1 mean groups of
	// processes and not a single one, and the empty text holds no number.
	for (const string &text : { to_string(zombie), to_string(getpid()), string("0"),
		string("-1"), string("") })
	{
		writeFile(pidFile, text);
		EXPECT_NO_THROW(refuseIfAnotherWatchdogRuns(config)) << text;
	}
	unlink(pidFile.c_str());
	EXPECT_NO_THROW(refuseIfAnotherWatchdogRuns(config));
	EXPECT_NO_THROW(refuseIfAnotherWatchdogRuns(Json::Value(Json::objectValue)));

	kill(sleeper, SIGKILL);
	// Reaping releases the PID, so the file written next names no process at all, unlike the
	// zombie case above.
	waitpid(sleeper, nullptr, 0);
	waitpid(zombie, nullptr, 0);
	writeFile(pidFile, to_string(sleeper));
	EXPECT_NO_THROW(refuseIfAnotherWatchdogRuns(config)) << "a watchdog that is gone";
}


/***** The pid file and the report file *****/

namespace {

// What is placed at the target path before the step runs.
enum PlantedEntry {
	NOTHING,
	OWN_WIDE_FILE,      // our own 0666 file with old, longer content
	LINK_TO_OUTSIDE,    // a symbolic link to a file elsewhere
	HARD_LINK,          // a second name of our own file elsewhere
	DANGLING_LINK,
	OTHER_USERS_FILE,
	FIFO,
	MISSING_DIRECTORY
};

// One file-making step with what is expected of it: `message` is the start of its error text, to
// which the path is added, and `mode` is the exact permission the file must end up with.
struct FileStep {
	const char *name;
	const char *message;
	mode_t mode;
	// Runs the step on a configuration holding `key`.
	function<void (const Json::Value &config)> run;
	const char *key;
};

} // namespace

// Runs both steps against every kind of planted entry. A refusal must name the path and leave the
// entry as it was; a success must give a regular file with the exact mode and content.
TEST(ProcessPreparationTest, PidFileAndReportFileAreOurOwnRegularFilesOnly) {
	const FileStep steps[] = {
		{ "pid file", "Cannot create PID file ", 0644,
		  [](const Json::Value &config) { createPidFile(config); }, "watchdog_pid_file" },
		{ "report file", "Cannot open report file ", 0600,
		  [](const Json::Value &config) {
			// The descriptor belongs to the caller, so the step writes through it and closes it.
			int fd = openStartupReportFile(config);
			if (write(fd, "report", 6) != 6) {
				throw runtime_error("report file not writable");
			}
			close(fd);
		  }, "startup_report_file" },
	};
	struct {
		const char *description;
		PlantedEntry setup;
		bool refused;
		bool needsAccounts;
	} cases[] = {
		{ "a new file", NOTHING, false, false },
		{ "an own file with a wider mode", OWN_WIDE_FILE, false, false },
		{ "a link to a file elsewhere", LINK_TO_OUTSIDE, true, false },
		{ "a hard link to our own file elsewhere", HARD_LINK, true, false },
		{ "a dangling link", DANGLING_LINK, true, false },
		{ "another user's file", OTHER_USERS_FILE, true, true },
		{ "a FIFO", FIFO, true, false },
		{ "a missing directory", MISSING_DIRECTORY, true, false },
	};

	for (const FileStep &step: steps) {
		for (const auto &c: cases) {
			SCOPED_TRACE(string(step.name) + ": " + c.description);
			if (c.needsAccounts && !testAccountsAvailable()) {
				continue;
			}
			TempDir dir;
			string path = dir.file("target");
			string outside = dir.file("outside");
			writeFile(outside, "outside content");
			switch (c.setup) {
			case NOTHING:
				break;
			case OWN_WIDE_FILE:
				writeFile(path, "1234567890 old content");
				chmod(path.c_str(), 0666);
				break;
			case LINK_TO_OUTSIDE:
				symlink(outside.c_str(), path.c_str());
				break;
			case HARD_LINK:
				ASSERT_EQ(0, link(outside.c_str(), path.c_str()));
				break;
			case DANGLING_LINK:
				symlink(dir.file("ghost").c_str(), path.c_str());
				break;
			case OTHER_USERS_FILE: {
				writeFile(path, "theirs");
				TestAccount other = lookUpAccount(OTHER_TEST_USER);
				ASSERT_EQ(0, chown(path.c_str(), other.uid, other.gid));
				break;
			}
			case FIFO:
				// The FIFO has no reader, so a plain blocking open for writing would hang here and
				// not return an error.
				ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
				break;
			case MISSING_DIRECTORY:
				// The path moves below a directory that does not exist, so no entry is there
				// before or after the step.
				path = dir.file("missing/target");
				break;
			}
			// Must come after the entry is planted and before the step runs, as refusals are
			// compared with this state.
			FileInfo before = fileInfo(path);

			// Under this umask, creating a file with 0644 yields only 0600. The pid file therefore
			// reaches its expected 0644 only if the mode is set explicitly. The old value is
			// restored after the step, since the umask applies to the whole process.
			mode_t oldUmask = umask(077);
			string error;
			try {
				step.run(configWith(step.key, path));
			} catch (const FileSystemException &e) {
				error = e.brief();
			}
			umask(oldUmask);

			// Checked in every case: writing or truncating through the symbolic or hard link would
			// show up here, and creating a file through the dangling link would show up in the
			// next check.
			EXPECT_EQ("outside content", readFile(outside));
			EXPECT_FALSE(fileInfo(dir.file("ghost")).exists);
			if (c.refused) {
				EXPECT_EQ(step.message + path, error);
				FileInfo after = fileInfo(path);
				EXPECT_EQ(before.exists, after.exists);
				EXPECT_EQ(before.type, after.type);
				EXPECT_EQ(before.mode, after.mode);
				if (c.setup == OTHER_USERS_FILE) {
					EXPECT_EQ("theirs", readFile(path));
				}
			} else {
				EXPECT_EQ("", error);
				FileInfo after = fileInfo(path);
				EXPECT_EQ((mode_t) S_IFREG, after.type);
				EXPECT_EQ(step.mode, after.mode) << oct << after.mode;
				// Comparing the whole content also shows that old text is cut off. Writing
				// `report` over the 22 characters of the wide file without truncating would leave
				// the rest behind.
				EXPECT_EQ(string(step.key) == "watchdog_pid_file" ? to_string(getpid()) : "report",
					readFile(path));
			}
		}
	}
}

TEST(ProcessPreparationTest, UnconfiguredFilesAreNotMade) {
	Json::Value config(Json::objectValue);
	// A key holding JSON null counts as not configured, and the report file step then returns -1
	// in place of a descriptor.
	config["watchdog_pid_file"] = Json::Value();
	config["startup_report_file"] = Json::Value();
	createPidFile(config);
	EXPECT_EQ(-1, openStartupReportFile(config));
}

TEST(ProcessPreparationTest, UnwritablePidFileAsAnOrdinaryUser) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	TempDir dir;
	string path = dir.file("watchdog.pid");
	ChildResult result = runInChild([&]() {
		string error = switchToUser(TEST_USER);
		if (!error.empty()) {
			return error;
		}
		try {
			createPidFile(configWith("watchdog_pid_file", path));
		} catch (const FileSystemException &e) {
			// what() includes the system error and its number, while the brief() text used in the
			// previous tests ends with the path.
			return string(e.what()) + " | " + e.filename();
		}
		return string("no exception");
	});
	EXPECT_EQ("Cannot create PID file " + path + ": Permission denied (errno=13) | " + path,
		result.report);
}


/***** Working directory *****/

TEST(ProcessPreparationTest, WorkingDirectoryOfTheFirstCleanupPidFile) {
	TempDir dir;
	mkdir(dir.file("a").c_str(), 0700);
	mkdir(dir.file("b").c_str(), 0700);
	// Only the first entry counts. With `a/x.pid` and `b/y.pid` the process moves to `a`. With
	// `/x.pid` first it stays where it is, although the second entry names a usable directory.
	struct {
		const char *description;
		vector<string> pidFiles;
		string expectedDir;    // empty: unchanged
		string expectedError;
	} cases[] = {
		{ "two directories", { dir.file("a/x.pid"), dir.file("b/y.pid") }, dir.file("a"), "" },
		{ "directly below /", { "/x.pid", dir.file("b/y.pid") }, "", "" },
		{ "a bare name", { "x.pid" }, "", "" },
		{ "none", {}, "", "" },
		{ "a missing directory", { dir.file("missing/x.pid") }, "",
		  "Cannot change working directory to " + dir.file("missing") },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		ChildResult result = runInChild([&]() {
			string before = currentDir();
			try {
				chdirToTmpDir(configWith("pidfiles_to_delete_on_exit", stringList(c.pidFiles)));
			} catch (const RuntimeException &e) {
				return string("error: ") + e.what();
			}
			string after = currentDir();
			return after == before ? string("unchanged") : after;
		});
		if (!c.expectedError.empty()) {
			EXPECT_EQ("error: " + c.expectedError, result.report);
		} else if (c.expectedDir.empty()) {
			EXPECT_EQ("unchanged", result.report);
		} else {
			EXPECT_EQ(c.expectedDir, result.report);
		}
	}
}


/***** Lowering the privileges *****/

TEST(ProcessPreparationTest, LowerPrivilegeTakesTheUsersIdentity) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	TempDir dir;
	chmod(dir.path().c_str(), 0777);
	struct passwd *pw = getpwnam(TEST_USER);
	string uid = to_string(pw->pw_uid);
	string gid = to_string(pw->pw_gid);
	string home = pw->pw_dir;
	set<gid_t> expectedGroups = groupsOf(TEST_USER);
	// With the primary group alone, the comparison below could not show that supplementary groups
	// are set as well.
	ASSERT_GE(expectedGroups.size(), 2u) << "the test account has a supplementary group";

	// Both cases lower to the same user. Only `default_user` differs, and the warning is expected
	// just when it equals `user`.
	struct {
		const char *description;
		const char *defaultUser;
		bool warned;
	} cases[] = {
		{ "a dedicated user", "nobody", false },
		{ "the applications' default user", TEST_USER, true },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		string logPath = dir.file(string("log-") + c.defaultUser);
		string groups;
		ChildResult result = runInChild([&]() {
			LogFile log(logPath);
			Json::Value config(Json::objectValue);
			config["user"] = TEST_USER;
			config["default_user"] = c.defaultUser;
			lowerPrivilege(config);
			// The parts are joined with `|` because the status values contain tabs and spaces
			// themselves.
			return statusLine("Uid") + "|" + statusLine("Gid") + "|" + statusLine("Groups")
				+ "|" + getenv("USER") + "|" + getenv("HOME") + "|" + getenv("UID")
				+ "|" + to_string(prctl(PR_GET_DUMPABLE));
		});
		// Finds the third part, the groups, which start after the second bar. In `U|G|2 3|rest`
		// that bar is at index 3, so the groups run from 4 up to the bar at 7, and `ids` becomes
		// `U|G|`.
		size_t groupsStart = result.report.find('|', result.report.find('|') + 1) + 1;
		size_t groupsEnd = result.report.find('|', groupsStart);
		string ids = result.report.substr(0, groupsStart);
		// The four columns are the real, effective, saved and filesystem IDs. All of them must
		// change, since a saved ID of 0 would let the process become root again.
		EXPECT_EQ(uid + "\t" + uid + "\t" + uid + "\t" + uid + "|"
			+ gid + "\t" + gid + "\t" + gid + "\t" + gid + "|", ids);
		EXPECT_EQ(expectedGroups, parseGroups(result.report.substr(groupsStart,
			groupsEnd - groupsStart)));
		// The final `1` is the dumpable flag. Linux normally clears it when a process changes its
		// effective user, so it has to be set again afterwards.
		EXPECT_EQ(string(TEST_USER) + "|" + home + "|" + uid + "|1",
			result.report.substr(groupsEnd + 1));

		string log = readFile(logPath);
		string warning = "WARNING: the configuration keys 'user' and 'default_user' have the "
			"same value '" + string(TEST_USER) + "'";
		EXPECT_EQ(c.warned ? 1 : 0, countOccurrences(log, warning)) << log;
	}
}

TEST(ProcessPreparationTest, LowerPrivilegeFailuresAndNoOps) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	// A null or empty user leaves the process as root. A process that is not root keeps its own
	// UID even though another user is configured, and no error is raised.
	struct {
		const char *description;
		const char *runAs;         // null: root
		Json::Value user;
		string expected;
	} cases[] = {
		{ "an unknown user", nullptr, "cvn_no_such_user",
		  "error: Operating system user 'cvn_no_such_user' does not exist" },
		{ "no user", nullptr, Json::Value(), "uid 0" },
		{ "an empty user", nullptr, "", "uid 0" },
		{ "not root", TEST_USER, OTHER_TEST_USER,
		  "uid " + to_string(lookUpAccount(TEST_USER).uid) },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		ChildResult result = runInChild([&]() {
			if (c.runAs != nullptr) {
				string error = switchToUser(c.runAs);
				if (!error.empty()) {
					return error;
				}
			}
			try {
				lowerPrivilege(configWith("user", c.user));
			} catch (const NonExistentUserException &e) {
				return string("error: ") + e.what();
			}
			return "uid " + to_string(getuid());
		});
		EXPECT_EQ(c.expected, result.report);
	}
}
