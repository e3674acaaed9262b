/*
 * Runs the root path check on real directories and links whose owner and mode are set to one known
 * fault at a time. The fixture passes two lists to the check: one for the levels that were found
 * modifiable by others, one for the levels that could not be examined. Because the check also
 * looks at the directories above a path, the tests make sense only as root and below a temporary
 * directory that itself passes, and are skipped otherwise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <FileTools/PathSecurityCheck.h>

#include "TestSupport.h"

using namespace TestSupport;

namespace {

// The expected messages say "user nobody", so the system must know this number under that name.
const uid_t NOBODY = 65534;

class PathSecurityCheckTest: public ::testing::Test {
protected:
	TempDir dir;
	std::vector<std::string> errors, checkErrors;

	// A temporary directory that fails the check would add its own errors to those of the paths
	// below it and spoil the exact comparisons. The probe uses local lists, so the members start
	// out empty.
	void SetUp() override {
		if (geteuid() != 0) {
			GTEST_SKIP() << "the check judges paths for root; needs root-owned test files";
		}
		std::vector<std::string> e, c;
		if (!isPathProbablySecureForRootUse(dir.path(), e, c)) {
			GTEST_SKIP() << "the temporary directory itself is not secure";
		}
	}

	// The mode given to mkdir() is reduced by the umask, which would strip the write bits from
	// 0757 or 0777. The chmod() afterwards sets the mode exactly, including the sticky bit of
	// 01777.
	std::string makeDir(const std::string &name, mode_t mode) {
		std::string path = dir.file(name);
		mkdir(path.c_str(), 0700);
		chmod(path.c_str(), mode);
		return path;
	}

	// Clears both lists first, so that a test can call this several times and compare the lists
	// with the result of the last call alone.
	bool check(const std::string &path) {
		errors.clear();
		checkErrors.clear();
		return isPathProbablySecureForRootUse(path, errors, checkErrors);
	}
};

} // anonymous namespace


TEST_F(PathSecurityCheckTest, ModesOfRootOwnedDirectories) {
	struct Case {
		mode_t mode;
		const char *reason; // null: secure
	} cases[] = {
		{ 0755, nullptr },
		{ 01777, nullptr },
		{ 0757, " is not secure: it can be modified by anybody" },
		{ 0775, " is not secure: it can be modified by group root" },
		// The group is named first when both may write.
		{ 0777, " is not secure: it can be modified by group root" },
	};
	for (const Case &c: cases) {
		// The mode is printed in decimal, so 0755 gives the name "mode493".
		std::string path = makeDir("mode" + std::to_string(c.mode), c.mode);
		// The group is set as well, because the expected text for 0775 names group root.
		chown(path.c_str(), 0, 0);
		bool secure = check(path);
		EXPECT_EQ(c.reason == nullptr, secure) << path;
		if (c.reason == nullptr) {
			EXPECT_TRUE(errors.empty());
		} else {
			ASSERT_EQ(1u, errors.size());
			EXPECT_EQ(path + c.reason, errors[0]);
		}
		EXPECT_TRUE(checkErrors.empty());
	}
}

TEST_F(PathSecurityCheckTest, CollectsEveryInsecureLevel) {
	std::string home = makeDir("home", 0755);
	std::string app = home + "/app";
	mkdir(app.c_str(), 0755);
	chown(home.c_str(), NOBODY, NOBODY);
	chown(app.c_str(), NOBODY, NOBODY);

	EXPECT_FALSE(check(app));
	// The order matters: the walk starts at the path itself and goes up, so "app" comes before
	// "home".
	std::vector<std::string> expected = {
		app + " is not secure: it can be modified by user nobody",
		home + " is not secure: it can be modified by user nobody",
	};
	EXPECT_EQ(expected, errors);
}

TEST_F(PathSecurityCheckTest, SymlinksMustBeRootsAndSoMustTheirTargets) {
	std::string open = makeDir("open", 0757);
	std::string safe = makeDir("safe", 0755);

	std::string rootLinkToOpen = dir.file("rootlink-open");
	symlink(open.c_str(), rootLinkToOpen.c_str());
	EXPECT_FALSE(check(rootLinkToOpen));
	EXPECT_EQ(std::vector<std::string>{ rootLinkToOpen
		+ " is not secure: it can be modified by anybody" }, errors);

	std::string rootLinkToSafe = dir.file("rootlink-safe");
	symlink(safe.c_str(), rootLinkToSafe.c_str());
	EXPECT_TRUE(check(rootLinkToSafe));

	std::string userLink = dir.file("userlink");
	symlink(safe.c_str(), userLink.c_str());
	// lchown() changes the link itself. chown() would follow it and give the target "safe" away
	// instead.
	lchown(userLink.c_str(), NOBODY, NOBODY);
	EXPECT_FALSE(check(userLink));
	EXPECT_EQ(std::vector<std::string>{ userLink
		+ " is not secure: it can be modified by user nobody" }, errors);
}

TEST_F(PathSecurityCheckTest, TheDirectoriesAboveALinkTargetAreCheckedToo) {
	// The target itself belongs to root, but whoever owns its parent can
	// swap it for something else.
	std::string userDir = makeDir("user", 0755);
	chown(userDir.c_str(), NOBODY, NOBODY);
	std::string target = userDir + "/target";
	mkdir(target.c_str(), 0755);
	// The link sits in a directory owned by root, which leaves the parent of the target as the one
	// level to be reported.
	std::string link = makeDir("safe", 0755) + "/link";
	symlink(target.c_str(), link.c_str());

	EXPECT_FALSE(check(link));
	EXPECT_EQ(std::vector<std::string>{ userDir
		+ " is not secure: it can be modified by user nobody" }, errors);

	// A link within an insecure tree reports each insecure level once.
	std::string inside = userDir + "/link";
	// A relative target is resolved from the directory of the link, so this one also leads to
	// userDir + "/target". Link and target share the parent userDir, which must still appear once.
	symlink("target", inside.c_str());
	EXPECT_FALSE(check(inside));
	EXPECT_EQ(std::vector<std::string>{ userDir
		+ " is not secure: it can be modified by user nobody" }, errors);
}

TEST_F(PathSecurityCheckTest, RootAndMissingComponents) {
	EXPECT_TRUE(check("/"));
	EXPECT_TRUE(errors.empty());
	EXPECT_TRUE(checkErrors.empty());

	std::string missing = dir.file("missing");
	// A component that cannot be examined does not make the result false; it is noted in
	// checkErrors. Entry 0 belongs to "missing/x" and entry 1 to "missing", again from the bottom
	// up.
	EXPECT_TRUE(check(missing + "/x"));
	ASSERT_EQ(2u, checkErrors.size());
	EXPECT_EQ("Security check skipped on " + missing
		+ ": stat() failed: No such file or directory (errno=2)", checkErrors[1]);
}

TEST_F(PathSecurityCheckTest, UnknownOwnersAreShownByNumber) {
	std::string path = makeDir("orphan", 0755);
	// The number must not belong to an account on the machine, or the message would show a name.
	chown(path.c_str(), 54321, 0);
	EXPECT_FALSE(check(path));
	EXPECT_EQ(std::vector<std::string>{ path
		+ " is not secure: it can be modified by user UID 54321" }, errors);
}
