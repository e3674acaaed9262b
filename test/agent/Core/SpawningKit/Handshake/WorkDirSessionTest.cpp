// The spawn work directory and the handshake session: where the directory
// is made, that it is removed whole (also what denies access or points
// outside), that a failed removal is only logged, and the session's budget.
#include "HandshakeFixture.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <Core/SpawningKit/Handshake/WorkDirRemover.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;
using namespace SpawningKit;
using namespace HandshakeTest;

namespace {

class WorkDirTest: public HandshakeFixture { };

TEST_F(WorkDirTest, MadeUnderTheBuildTimeDirectoryWhateverSpawnDirHolds) {
	// A path that does not exist: if the constructor used it, making the directory would fail.
	context->spawnDir = "/nonexistent/spawn/dir";
	string path;
	{
		HandshakeWorkDir dir(context->spawnDir);
		path = dir.getPath();
		string prefix = string(HandshakeWorkDir::workDirParent()) + "/corvane.spawn.";
		ASSERT_TRUE(startsWith(path, prefix)) << path;
		// The prefix is followed by ten characters, one for each X of the template checked in
		// TemplateThatDoesNotFitIsRefusedNeverCut.
		EXPECT_EQ(prefix.size() + 10, path.size());
		PathInfo info = pathInfo(path);
		EXPECT_EQ((mode_t) S_IFDIR, info.type);
		EXPECT_EQ(0700u, info.mode);
		EXPECT_EQ(geteuid(), info.uid);
	}
	EXPECT_FALSE(pathExists(path));
}

TEST_F(WorkDirTest, NamedAfterTheInstanceAndTheCoreWhenThereIsAnInstance) {
	// The identity is what follows the dot in the last path component, or the whole component if
	// it has no dot. A trailing slash is ignored and characters such as - and _ are dropped, so
	// corvane.q-7_Z/ gives iq7Z. An empty instance directory gives an empty prefix.
	struct Case { const char *instanceDir; const char *prefix; } cases[] = {
		{ "/var/run/corvane-instance.AbC123xyz", "corvane.spawn.iAbC123xyz-" },
		{ "/tmp/reg/corvane.q-7_Z/", "corvane.spawn.iq7Z-" },
		{ "relative/plain", "corvane.spawn.iplain-" },
		{ "", "" },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.prefix, HandshakeWorkDir::identityPrefix(c.instanceDir)) << c.instanceDir;
	}

	HandshakeWorkDir dir(string(), "/var/run/corvane.AbC123xyz");
	string prefix = string(HandshakeWorkDir::workDirParent())
		+ "/corvane.spawn.iAbC123xyz-" + toString(getpid()) + ".";
	EXPECT_TRUE(startsWith(dir.getPath(), prefix)) << dir.getPath();
	EXPECT_EQ(prefix.size() + 10, dir.getPath().size());
}

// A pid that no process has: a child that was started and reaped.
static pid_t
goneProcessPid() {
	pid_t pid = fork();
	if (pid == 0) {
		_exit(0);
	}
	// Until it is reaped, the exited child would still occupy its pid and count as existing.
	waitpid(pid, nullptr, 0);
	return pid;
}

TEST_F(WorkDirTest, LeftoversAreRemovedForTheirCoreOnlyAndForGoneCores) {
	// Our own pid in the names keeps test runs at the same time from removing each other's
	// directories in the shared parent.
	const string instance = "/run/corvane.Lft" + toString(getpid());
	const string other = "/run/corvane.Other" + toString(getpid());
	string parent = HandshakeWorkDir::workDirParent();
	pid_t gone = goneProcessPid();
	// The parent process is certain to be a pid other than our own, and it stands for a core that
	// is still running.
	pid_t alive = getppid();
	// Follows the naming of real work directories, prefix, pid, dot and suffix, because removal
	// finds its candidates by name. The nested content makes sure that whole trees are removed.
	auto makeDir = [&](const string &instanceDir, pid_t pid) {
		string path = parent + "/" + HandshakeWorkDir::identityPrefix(instanceDir)
			+ toString(pid) + ".test";
		makeDirTree(path + "/response/steps");
		TestSupport::writeFile(path + "/args.json", "{}");
		return path;
	};
	string ofGone = makeDir(instance, gone);
	string ofAlive = makeDir(instance, alive);
	string ofSelf = makeDir(instance, getpid());
	string ofOtherInstance = makeDir(other, gone);

	// Of the four directories only one has both the right instance and a pid without a process.
	HandshakeWorkDir::removeLeftoversOfGoneCores(instance);
	EXPECT_FALSE(pathExists(ofGone));
	EXPECT_TRUE(pathExists(ofAlive));
	EXPECT_TRUE(pathExists(ofSelf));
	EXPECT_TRUE(pathExists(ofOtherInstance));

	// Here the caller names the pid, and its directory goes although that process is alive.
	HandshakeWorkDir::removeLeftovers(instance, alive);
	EXPECT_FALSE(pathExists(ofAlive));
	EXPECT_TRUE(pathExists(ofSelf));
	EXPECT_TRUE(pathExists(ofOtherInstance));
	removeDirTree(ofSelf);
	removeDirTree(ofOtherInstance);
}

TEST_F(WorkDirTest, RemovalInTheBackgroundIsDoneByDrain) {
	string path;
	{
		HandshakeWorkDir dir;
		path = dir.getPath();
		makeDirTree(path + "/response/steps/a");
		// The object gives up its path, so its destructor has nothing left to remove at the end of
		// the block.
		dir.removeInBackground();
		EXPECT_TRUE(dir.getPath().empty());
	}
	// Without this wait, the check below could run before the background removal has finished.
	WorkDirRemover::drain();
	EXPECT_FALSE(pathExists(path));
}

TEST_F(WorkDirTest, TemplateThatDoesNotFitIsRefusedNeverCut) {
	char buffer[64];
	// The suffix has 25 characters and the terminating zero takes one more. 38 letters fill the 64
	// bytes exactly and give a length of 63; with 39 there is no room for the zero.
	EXPECT_TRUE(HandshakeWorkDir::buildTemplate(string(64 - 26, 'a'), buffer, sizeof(buffer)));
	EXPECT_EQ(63u, strlen(buffer));
	EXPECT_TRUE(endsWith(buffer, "/corvane.spawn.XXXXXXXXXX"));
	EXPECT_FALSE(HandshakeWorkDir::buildTemplate(string(64 - 25, 'a'), buffer, sizeof(buffer)));
	EXPECT_EQ(4096u, HandshakeWorkDir::TEMPLATE_BUFFER_SIZE);
}

TEST_F(WorkDirTest, RemovedWholeWithAClosedDirectoryAndALinkToOutside) {
	TestSupport::TempDir outside;
	TestSupport::writeFile(outside.file("precious"), "keep me");
	string path;
	{
		HandshakeWorkDir dir;
		path = dir.getPath();
		ASSERT_EQ(0, mkdir((path + "/closed").c_str(), 0700));
		TestSupport::writeFile(path + "/closed/file", "x");
		// Must come after the file is written. Without root, a directory of mode 0 can be neither
		// listed nor entered, so removal has to restore access first.
		ASSERT_EQ(0, chmod((path + "/closed").c_str(), 0));
		// Removal must delete the link itself. Following it would destroy the file in the outside
		// directory.
		ASSERT_EQ(0, symlink(outside.path().c_str(), (path + "/link").c_str()));
	}
	EXPECT_FALSE(pathExists(path));
	EXPECT_EQ("keep me", TestSupport::readFile(outside.file("precious")));
}

// An immutable file cannot be removed, not even by root.
static bool
setImmutable(const string &path, bool immutable) {
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		return false;
	}
	// The present flags are read first so that only the immutable bit changes and other attributes
	// survive. False means that the file system or our privileges do not allow it.
	int flags = 0;
	bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	if (ok) {
		flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
		ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	}
	close(fd);
	return ok;
}

TEST_F(WorkDirTest, RemovalFailureIsLoggedNotThrown) {
	// Held by pointer so that the test can trigger the destructor itself and watch for exceptions.
	unique_ptr<HandshakeWorkDir> dir(new HandshakeWorkDir());
	string path = dir->getPath();
	TestSupport::writeFile(path + "/stuck", "x");
	if (!setImmutable(path + "/stuck", true)) {
		// Nothing is immutable in this branch, so the directory can be removed normally before the
		// skip ends the test.
		dir.reset();
		GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system with attributes)";
	}
	EXPECT_NO_THROW(dir.reset());
	EXPECT_TRUE(pathExists(path + "/stuck"));
	EXPECT_NE(string::npos, logSinceStart().find("Cannot remove spawn work directory " + path));
	// The flag has to go first, or removeDirTree() would fail on the same file.
	setImmutable(path + "/stuck", false);
	removeDirTree(path);
}

TEST_F(WorkDirTest, DebugWorkDirKeepsTheDirectoryAndSaysSo) {
	config.debugWorkDir = true;
	string path;
	{
		unique_ptr<HandshakeSession> session = newSession();
		prepare(*session);
		path = session->workDir->getPath();
		workDirs.clear();
	}
	// Checked after the session is gone, which would otherwise have taken the directory with it.
	EXPECT_TRUE(pathExists(path + "/args.json"));
	EXPECT_NE(string::npos, logSinceStart().find("Work directory " + path
		+ " preserved for debugging"));
	removeDirTree(path);
}

TEST_F(WorkDirTest, SessionWithoutDebugFlagLeavesNothing) {
	string path;
	{
		unique_ptr<HandshakeSession> session = newSession();
		prepare(*session);
		path = session->workDir->getPath();
		EXPECT_TRUE(pathExists(path + "/response/finish"));
	}
	EXPECT_FALSE(pathExists(path));
}

TEST_F(WorkDirTest, FinalizeGivesTheDirectoryItselfToTheAppUser) {
	if (!rootWithTestUsers()) {
		GTEST_SKIP() << "needs root and the test users (scripts/setup-test-users.sh)";
	}
	struct passwd *pw = getpwnam("cvn_test_b");
	HandshakeWorkDir dir;
	TestSupport::writeFile(dir.getPath() + "/inside", "x");
	dir.finalize(pw->pw_uid, pw->pw_gid);
	EXPECT_EQ(pw->pw_uid, pathInfo(dir.getPath()).uid);
	EXPECT_EQ(pw->pw_gid, pathInfo(dir.getPath()).gid);
	// Ownership is not changed recursively: a file written by root beforehand stays root's.
	EXPECT_EQ(0u, pathInfo(dir.getPath() + "/inside").uid);
}

TEST_F(WorkDirTest, SessionBudgetIsComputedIn64Bits) {
	// In microseconds this is 5000000000, above the 32-bit maximum of 4294967295, so a
	// multiplication in 32 bits would wrap.
	config.startTimeoutMsec = 5000000;
	unique_ptr<HandshakeSession> session = newSession();
	EXPECT_EQ(5000000000ull, session->timeoutUsec);
	// The session has not been through prepare(), so the ids, the port and the work directory
	// still have their unset values.
	EXPECT_EQ((uid_t) -1, session->uid);
	EXPECT_EQ((gid_t) -1, session->gid);
	EXPECT_EQ(0u, session->expectedStartPort);
	EXPECT_EQ(-1, session->workDirFd);
	EXPECT_EQ(nullptr, session->workDir.get());
}

TEST_F(WorkDirTest, JourneyUsesTheWrapperOnlyForWrappedNonGenericApps) {
	// The wrapper counts only if the application is not generic: with both flags set, the generic
	// one wins.
	struct Case { bool generic; bool wrapper; bool expected; } cases[] = {
		{ false, true, true }, { true, true, false }, { false, false, false }
	};
	for (const Case &c: cases) {
		config.genericApp = c.generic;
		config.startsUsingWrapper = c.wrapper;
		EXPECT_EQ(c.expected, newSession()->journey.isUsingWrapper());
	}
}

} // anonymous namespace
