/*
 * Creates real instance directories in a temporary registry and checks their layout, properties
 * file, naming, clean-up after failures and removal. Each test starts with an empty registry and a
 * strict umask. Work that needs another account runs in a child process, whose returned string
 * carries the path or the findings back to the parent. A directory is removed by its object's
 * destructor unless it was detached, so tests that detach one delete it themselves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <json/json.h>

#include <Exceptions.h>
#include <Watchdog/InstanceDirectory.h>

#include "TestSupport.h"
#include "WatchdogTestSupport.h"

using namespace std;
using namespace TestSupport;
using namespace WatchdogTestSupport;

namespace {

class InstanceDirectoryTest: public ::testing::Test {
protected:
	TempDir tmp;
	// Path of the registry that the instance directories are created in. Its owner and mode vary
	// between tests.
	string registry;
	mode_t oldUmask;

	void SetUp() override {
		// Open for the test account; the registry itself is made per test.
		chmod(tmp.path().c_str(), 0755);
		registry = tmp.file("registry");
		mkdir(registry.c_str(), 0755);
		// With this umask a plain mkdir with 0755 yields 0700. The wider modes expected below
		// therefore hold only if creation does not depend on the umask. The registry is made
		// before it takes effect.
		oldUmask = umask(077);
	}

	void TearDown() override {
		// The umask belongs to the whole process and would carry over into other tests.
		umask(oldUmask);
	}

	// The ASSERT leaves only this helper, so the calling test goes on after a failed chown.
	void giveRegistryTo(const char *user) {
		TestAccount account = lookUpAccount(user);
		ASSERT_EQ(0, chown(registry.c_str(), account.uid, account.gid));
	}

	// Creates an instance directory in a child, as `user` (null: as we
	// are), and leaves it on disk. Returns its path, or fails.
	string createInChild(const char *user, const InstanceDirectory::CreationOptions &options) {
		ChildResult result = runInChild([&]() {
			if (user != nullptr) {
				string error = switchToUser(user);
				if (!error.empty()) {
					return "ERROR " + error;
				}
			}
			InstanceDirectory dir(options, registry);
			// Without this, the destructor would remove the directory before the parent could look
			// at it. The caller has to delete it.
			dir.detach();
			return dir.getPath();
		});
		EXPECT_TRUE(result.exitedWith(0));
		// Position 0 means that the report starts with the path, so an "ERROR" report fails here
		// as well.
		EXPECT_EQ(0u, result.report.find(registry + "/corvane.")) << result.report;
		return result.report;
	}
};

struct EntryExpectation {
	// Appended to the instance directory's path; "" is the directory itself.
	const char *name;
	mode_t type;
	mode_t mode;
	// Owner: true for the account of the case's apps.s owner, false for
	// the creating user.
	bool ownedByAppsOwner;
};

// One way of creating the directory, with the modes and owner that depend on it. The claim to be
// root is kept apart from the account that really creates.
struct LayoutCase {
	const char *description;
	const char *creatingUser;    // null: root
	bool claimsRoot;             // options.uid == 0
	bool userSwitching;
	mode_t agentsMode;
	mode_t appsMode;
	bool appsOwnedByDefaultUser;
};

} // namespace


TEST_F(InstanceDirectoryTest, LayoutOfEntriesKindsModesAndOwners) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	// 01733 lets others create entries in apps.s but not list it, and the sticky bit keeps them
	// from deleting each other's. 0711 only lets others pass through.
	const LayoutCase cases[] = {
		{ "root with user switching", nullptr, true, true, 0755, 01733, false },
		{ "root without user switching", nullptr, true, false, 0755, 0711, true },
		{ "an ordinary user", TEST_USER, false, true, 0700, 0700, false },
		{ "an ordinary user, switching off", TEST_USER, false, false, 0700, 0700, false },
	};
	TestAccount defaultAccount = lookUpAccount(OTHER_TEST_USER);
	for (const LayoutCase &c: cases) {
		SCOPED_TRACE(c.description);
		uid_t creatorUid = 0;
		gid_t creatorGid = 0;
		// The root cases come first, while the registry still belongs to root.
		if (c.creatingUser != nullptr) {
			giveRegistryTo(c.creatingUser);
			TestAccount account = lookUpAccount(c.creatingUser);
			creatorUid = account.uid;
			creatorGid = account.gid;
		}
		InstanceDirectory::CreationOptions options;
		options.uid = c.claimsRoot ? 0 : creatorUid;
		options.userSwitching = c.userSwitching;
		// Given in each case, though only root without user switching is expected to hand apps.s
		// to this account.
		options.defaultUid = defaultAccount.uid;
		options.defaultGid = defaultAccount.gid;
		string path = createInChild(c.creatingUser, options);
		// createInChild() records failures without stopping, and the path may then be an error
		// text.
		ASSERT_FALSE(HasFailure());

		const EntryExpectation entries[] = {
			{ "", S_IFDIR, 0755, false },
			{ "/properties.json", S_IFREG, 0644, false },
			{ "/web_server_info", S_IFDIR, 0755, false },
			{ "/agents.s", S_IFDIR, c.agentsMode, false },
			{ "/apps.s", S_IFDIR, c.appsMode, c.appsOwnedByDefaultUser },
			{ "/lock", S_IFREG, 0644, false },
		};
		for (const EntryExpectation &e: entries) {
			SCOPED_TRACE(string("entry ") + e.name);
			FileInfo info = fileInfo(path + e.name);
			ASSERT_TRUE(info.exists);
			EXPECT_EQ(e.type, info.type);
			EXPECT_EQ(e.mode, info.mode) << std::oct << info.mode;
			EXPECT_EQ(e.ownedByAppsOwner ? defaultAccount.uid : creatorUid, info.uid);
			EXPECT_EQ(e.ownedByAppsOwner ? defaultAccount.gid : creatorGid, info.gid);
		}
		// This marker appears with finalizeCreation(), which was not called.
		EXPECT_FALSE(fileInfo(path + "/creation_finalized").exists);
		EXPECT_EQ(0, countEntries(path + "/web_server_info"));
		// The entries of the table without the "" row, so an unlisted extra would be noticed.
		EXPECT_EQ(5, countEntries(path));
		removeDirTree(path);
	}
}

TEST_F(InstanceDirectoryTest, PropertiesFile) {
	struct {
		const char *description;
		Json::Value extra;
		bool pidReplaced;
	} cases[] = {
		{ "built-in members only", Json::Value(), false },
		{ "extra members", Json::Value(Json::objectValue), false },
		{ "a property replacing the pid", Json::Value(Json::objectValue), true },
	};
	// The members are filled in here because the table can only give the kind of each value: null
	// for the first case, an empty object for the others.
	cases[1].extra["name"] = "abcd1234";
	cases[1].extra["integration_mode"] = "nginx";
	cases[2].extra["watchdog_pid"] = "replaced";

	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		InstanceDirectory::CreationOptions options;
		options.properties = c.extra;
		// The times before and after creation enclose 'created_at', which avoids comparing with an
		// exact second.
		time_t before = time(nullptr);
		InstanceDirectory dir(options, registry);
		time_t after = time(nullptr);

		string text = readFile(dir.getPath() + "/properties.json");
		Json::Value doc;
		Json::Reader reader;
		ASSERT_TRUE(reader.parse(text, doc)) << text;
		EXPECT_NE(string::npos, text.find("\n")) << "not in styled form";

		const Json::Value &layout = doc["instance_dir"];
		ASSERT_TRUE(layout.isObject());
		EXPECT_TRUE(layout["major_version"].isIntegral());
		EXPECT_EQ(4, layout["major_version"].asInt());
		EXPECT_EQ(0, layout["minor_version"].asInt());
		EXPECT_TRUE(layout["created_at"].isIntegral());
		EXPECT_GE(layout["created_at"].asInt64(), (Json::Int64) before);
		EXPECT_LE(layout["created_at"].asInt64(), (Json::Int64) after);
		EXPECT_TRUE(layout["created_at_monotonic_usec"].isIntegral());
		EXPECT_GT(layout["created_at_monotonic_usec"].asUInt64(), 0u);
		EXPECT_EQ("6.1.0", doc["corvane_version"].asString());
		if (c.pidReplaced) {
			EXPECT_EQ("replaced", doc["watchdog_pid"].asString());
		} else {
			EXPECT_TRUE(doc["watchdog_pid"].isIntegral());
			// No child is used here, so the creating process is this one.
			EXPECT_EQ(getpid(), doc["watchdog_pid"].asInt());
		}
		EXPECT_TRUE(doc["instance_id"].isString());
		// Built-in members: 'instance_dir', 'corvane_version', 'watchdog_pid' and 'instance_id'.
		// Two extra names make 6, while a replaced 'watchdog_pid' leaves 4.
		size_t members = 4;
		if (c.extra.isObject()) {
			for (const string &name: c.extra.getMemberNames()) {
				EXPECT_EQ(c.extra[name], doc[name]) << name;
				members += (name == "watchdog_pid") ? 0 : 1;
			}
		}
		EXPECT_EQ(members, doc.size());
	}
}

TEST_F(InstanceDirectoryTest, InstanceIdIsBase36TimeAndTwoRandomParts) {
	const regex format("^([0-9a-z]+)-[a-zA-Z0-9]{6}-[a-zA-Z0-9]{6}$");
	time_t before = time(nullptr);
	string id = InstanceDirectory::generateInstanceId();
	time_t after = time(nullptr);
	smatch match;
	ASSERT_TRUE(regex_match(id, match, format)) << id;
	// Reads the first part back as a base 36 number, in which "z" is 35 and "10" is 36. It must be
	// a time in seconds between the two clock readings.
	long long createdAt = strtoll(match[1].str().c_str(), nullptr, 36);
	EXPECT_GE(createdAt, (long long) before);
	EXPECT_LE(createdAt, (long long) after);
	// Two ids made within the same second share their time part, so the random parts have to
	// differ.
	EXPECT_NE(id, InstanceDirectory::generateInstanceId());

	InstanceDirectory dir(InstanceDirectory::CreationOptions(), registry);
	Json::Value doc;
	Json::Reader().parse(readFile(dir.getPath() + "/properties.json"), doc);
	EXPECT_TRUE(regex_match(doc["instance_id"].asString(), format));
	EXPECT_TRUE(regex_match(dir.getPath(), regex("^" + registry + "/corvane\\.[a-zA-Z0-9]{7}$")))
		<< dir.getPath();
}

TEST_F(InstanceDirectoryTest, TakenNamesAreSkipped) {
	ASSERT_EQ(0, mkdir((registry + "/corvane.taken00").c_str(), 0700));
	const char *names[] = { "taken00", "fresh00" };
	int calls = 0;
	InstanceDirectory::CreationOptions options;
	options.prefix = "corvane";
	// The first call gives the taken name, the second the free one. The modulo keeps further calls
	// inside the array.
	options.nameCharacters = [&]() { return string(names[calls++ % 2]); };
	InstanceDirectory dir(options, registry);
	EXPECT_EQ(registry + "/corvane.fresh00", dir.getPath());
	// One call for each attempt: the collision and the success.
	EXPECT_EQ(2, calls);
}

TEST_F(InstanceDirectoryTest, GivesUpAfter250CollisionsCreatingNothing) {
	ASSERT_EQ(0, mkdir((registry + "/corvane.AAAAAAA").c_str(), 0700));
	int calls = 0;
	InstanceDirectory::CreationOptions options;
	// Offers the same taken name each time, so no attempt can succeed.
	options.nameCharacters = [&]() { calls++; return string("AAAAAAA"); };
	try {
		InstanceDirectory dir(options, registry);
		FAIL() << "no exception";
	} catch (const RuntimeException &e) {
		// Compared exactly, including the two blanks before "instance".
		EXPECT_EQ("Unable to create a unique directory inside  instance registry directory "
			+ registry + ", even after 250 tries", string(e.what()));
	}
	EXPECT_EQ(250, calls);
	// The directory made at the start is still there, and nothing was added.
	EXPECT_EQ(1, countEntries(registry));
}

TEST_F(InstanceDirectoryTest, FailuresLeaveNothingBehind) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	TestAccount other = lookUpAccount(OTHER_TEST_USER);
	struct {
		const char *description;
		bool registryOwnedByUser;
		string expectedBrief;
	} cases[] = {
		// Filling fails at apps.s: only root may give it to the default user.
		{ "a filling step fails", true, "Cannot change the directory '" },
		{ "the registry is not writable", false,
		  "Cannot create a subdirectory inside instance registry directory " + registry },
	};
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		if (c.registryOwnedByUser) {
			giveRegistryTo(TEST_USER);
		} else {
			// Takes the registry back from the test account, which received it in the case before.
			// With mode 0755 that account can then no longer write to it.
			ASSERT_EQ(0, chown(registry.c_str(), 0, 0));
		}
		ChildResult result = runInChild([&]() {
			string error = switchToUser(TEST_USER);
			if (!error.empty()) {
				return "ERROR " + error;
			}
			InstanceDirectory::CreationOptions options;
			// Claims root while the process runs as an ordinary user. Creation then tries to give
			// apps.s to the default account, which the system refuses.
			options.uid = 0;
			options.userSwitching = false;
			options.defaultUid = other.uid;
			options.defaultGid = other.gid;
			try {
				InstanceDirectory dir(options, registry);
			} catch (const FileSystemException &e) {
				return e.brief();
			}
			return string("no exception");
		});
		EXPECT_EQ(0u, result.report.find(c.expectedBrief)) << result.report;
		// In the first case the directory already existed when the step failed, so an empty
		// registry shows that it was removed again.
		EXPECT_EQ(0, countEntries(registry));
	}
}

TEST_F(InstanceDirectoryTest, LifeCycle) {
	// Removal must work without root's powers too: a mode-000 directory
	// is closed to its owner then.
	const char *users[] = { nullptr, TEST_USER };
	for (const char *user: users) {
		SCOPED_TRACE(user == nullptr ? "as root" : user);
		if (user != nullptr) {
			if (!testAccountsAvailable()) {
				// Without the test accounts the round as root still counts.
				continue;
			}
			giveRegistryTo(user);
		}
		string outside = tmp.file("outside");
		writeFile(outside, "keep me");

		ChildResult result = runInChild([&]() {
			string error = user ? switchToUser(user) : string();
			if (!error.empty()) {
				return "ERROR " + error;
			}
			// The child collects its findings as text for the parent to judge; an empty report
			// means that it found nothing wrong.
			string report;
			string kept;
			{
				InstanceDirectory dir(InstanceDirectory::CreationOptions(), registry);
				dir.finalizeCreation();
				FileInfo finalized = fileInfo(dir.getPath() + "/creation_finalized");
				if (!finalized.exists || finalized.mode != 0644) {
					report += "creation_finalized missing or not 0644; ";
				}
				kept = dir.getPath();
				dir.detach();
				if (dir.isOwner()) {
					report += "still owner after detach; ";
				}
			}
			// The object has left its scope, so its destructor has run by now.
			if (!fileInfo(kept).exists) {
				report += "detached directory was removed; ";
			}
			removeDirTree(kept);

			InstanceDirectory dir(InstanceDirectory::CreationOptions(), registry);
			string locked = dir.getPath() + "/apps.s/locked";
			mkdir(locked.c_str(), 0700);
			writeFile(locked + "/file", "x");
			// Mode 0 on a directory that holds a file: an ordinary owner must first restore access
			// before the file can be deleted.
			chmod(locked.c_str(), 0);
			// Removal must delete the link and leave its target, whose content the parent checks
			// at the end.
			symlink(outside.c_str(), (dir.getPath() + "/agents.s/link").c_str());
			dir.destroy();
			// Once destroyed, the object owns nothing, which leaves its destructor nothing to
			// remove.
			if (dir.isOwner()) {
				report += "still owner after destroy; ";
			}
			if (fileInfo(dir.getPath()).exists) {
				report += "destroy left the directory; ";
			}

			{
				InstanceDirectory dropped(InstanceDirectory::CreationOptions(), registry);
				// The path is copied out because the object is gone when it is checked.
				kept = dropped.getPath();
			}
			if (fileInfo(kept).exists) {
				report += "destructor left the directory; ";
			}
			return report;
		});
		EXPECT_TRUE(result.exitedWith(0));
		EXPECT_EQ("", result.report);
		EXPECT_EQ("keep me", readFile(outside));
		EXPECT_EQ(0, countEntries(registry));
	}
}

TEST_F(InstanceDirectoryTest, DestructorLogsAFailedRemovalInsteadOfThrowing) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	giveRegistryTo(TEST_USER);
	// The log lies in the registry itself and is opened before write access is taken away.
	string logPath = registry + "/log";
	string path;
	ChildResult result = runInChild([&]() {
		string error = switchToUser(TEST_USER);
		if (!error.empty()) {
			return "ERROR " + error;
		}
		LogFile log(logPath);
		string created;
		{
			InstanceDirectory dir(InstanceDirectory::CreationOptions(), registry);
			created = dir.getPath();
			// Without write access to the registry the directory itself
			// cannot be removed.
			chmod(registry.c_str(), 0555);
		}
		// First line the path, then the log. The parent splits them at the first line feed, since
		// the child's variables do not reach it.
		return created + "\n" + log.contents();
	});
	EXPECT_TRUE(result.exitedWith(0));
	path = result.report.substr(0, result.report.find('\n'));
	// The inner message names the instance directory itself: removing it needs write access to the
	// registry, while its contents do not.
	EXPECT_NE(string::npos, result.report.find("Cannot remove the instance directory " + path
		+ ": Cannot remove directory '" + path + "'")) << result.report;
	EXPECT_NE(string::npos, result.report.find("[ E ")) << result.report;
	// The child's chmod outlives the child, so it is undone here.
	chmod(registry.c_str(), 0755);
}
