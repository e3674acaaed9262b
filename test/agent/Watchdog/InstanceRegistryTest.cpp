/*
 * Runs the registry functions on a real temporary directory: the sweep of leftover instance
 * directories and the upkeep of the `current` link. The fixture gives each test a fresh registry
 * root, which the test fills with directories, links and lock files. It then calls the functions
 * and checks what is left on disk. Existence is checked with lstat, so a link counts by itself,
 * whatever it points to.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Watchdog/InstanceRegistry.h>

#include "TestSupport.h"

using namespace std;
using namespace TestSupport;
using namespace Watchdog;

namespace {

class InstanceRegistryTest: public ::testing::Test {
protected:
	TempDir tmp;
	string registry;

	void SetUp() override {
		registry = tmp.path();
	}

	// An instance directory as the watchdog makes it: properties and lock.
	string makeInstanceDir(const string &name, bool withLock = true) {
		string dir = registry + "/" + name;
		EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
		writeFile(dir + "/properties.json", "{}\n");
		if (withLock) {
			writeFile(dir + "/lock", "");
		}
		return dir;
	}

	// readlink() adds no terminating zero, so the string is built from the returned size.
	static string resolveLink(const string &path) {
		char target[256];
		ssize_t size = readlink(path.c_str(), target, sizeof(target));
		return size > 0 ? string(target, size) : string("(no link)");
	}

	bool exists(const string &name) {
		struct stat info;
		return lstat((registry + "/" + name).c_str(), &info) == 0;
	}
};

} // namespace


TEST_F(InstanceRegistryTest, StaleDirectoriesGoLockedOnesAndOthersStay) {
	makeInstanceDir("corvane.Stale01");
	makeInstanceDir("corvane.NoLock1", false);
	string live = makeInstanceDir("corvane.Live001");
	// A flock belongs to the open file description, so holding it here blocks a lock through
	// another open of the same file, even within this process. The descriptor has to stay open
	// until the sweep is over.
	int lockFd = open((live + "/lock").c_str(), O_RDONLY);
	ASSERT_NE(-1, lockFd);
	ASSERT_EQ(0, flock(lockFd, LOCK_EX));
	// Not instance directories of this prefix, or not directories at all.
	makeInstanceDir("other.Stale01");
	// Its suffix has eight characters, where the prefix's other directories here have seven.
	makeInstanceDir("corvane.toolong1");
	ASSERT_EQ(0, mkdir((registry + "/corvane.Empty01").c_str(), 0755));
	ASSERT_EQ(0, symlink("corvane.Live001", (registry + "/current").c_str()));
	ASSERT_EQ(0, symlink(live.c_str(), (registry + "/corvane.Linked1").c_str()));

	{
		RegistryLock registryLock(registry);
		removeStaleInstanceDirs(registry, "corvane");
	}
	EXPECT_FALSE(exists("corvane.Stale01"));
	EXPECT_FALSE(exists("corvane.NoLock1")) << "creation died before its lock file";
	EXPECT_TRUE(exists("corvane.Live001"));
	EXPECT_TRUE(exists("other.Stale01"));
	EXPECT_TRUE(exists("corvane.toolong1"));
	EXPECT_TRUE(exists("corvane.Empty01")) << "nothing says it is an instance directory";
	EXPECT_TRUE(exists("current"));
	EXPECT_TRUE(exists("corvane.Linked1"));
	EXPECT_TRUE(exists("corvane.Live001/lock")) << "a link is never followed";
	close(lockFd);
}

TEST_F(InstanceRegistryTest, CurrentLinkIsReplacedAndWithdrawnOnlyByItsInstance) {
	string first = makeInstanceDir("corvane.First01");
	string second = makeInstanceDir("corvane.Second1");
	string link = registry + "/current";

	publishCurrentInstance(first);
	EXPECT_EQ("corvane.First01", resolveLink(link));
	publishCurrentInstance(second);
	EXPECT_EQ("corvane.Second1", resolveLink(link));
	EXPECT_EQ("{}\n", readFile(link + "/properties.json"));

	// The first one ends after the second took over: the link stays.
	withdrawCurrentInstance(first);
	EXPECT_EQ("corvane.Second1", resolveLink(link));
	withdrawCurrentInstance(second);
	EXPECT_FALSE(exists("current"));
	// By now the link is gone; withdrawing once more must simply do nothing.
	withdrawCurrentInstance(second);
}
