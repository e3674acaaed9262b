/*
 * Tests creating, reading and removing files and directory trees inside a temporary directory.
 * Results are checked apart from the code under test, mostly with lstat, which shows a link itself
 * rather than its target. Conditions that would harm the test process, such as a file size limit
 * or dropped root rights, are set up in a forked child that reports through its exit status. Tests
 * that change ownership skip themselves unless run as root.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileTools/FileManip.h>

#include "TestSupport.h"

using namespace TestSupport;

namespace {

const uid_t NOBODY = 65534;
const gid_t NOGROUP = 65534;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The error
// value has bits outside the mask, so it cannot equal a real result.
mode_t
modeOf(const std::string &path) {
	struct stat buf;
	if (lstat(path.c_str(), &buf) == -1) {
		return (mode_t) -1;
	}
	return buf.st_mode & 07777;
}

// lstat also finds a dangling link, so a link left behind counts as existing.
bool
exists(const std::string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0;
}

// Number of entries in `dir` besides "." and "..".
int
countEntries(const std::string &dir) {
	// Returns -1 for a directory that cannot be opened, to tell it from an empty one. Hidden names
	// are counted, so a leftover temporary file shows up even if it starts with a dot.
	int n = 0;
	DIR *d = opendir(dir.c_str());
	if (d == nullptr) {
		return -1;
	}
	while (struct dirent *e = readdir(d)) {
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
			n++;
		}
	}
	closedir(d);
	return n;
}

class FileManipTest: public ::testing::Test {
protected:
	TempDir dir;
};

} // anonymous namespace


TEST_F(FileManipTest, GetFileTypeFollowsLinks) {
	writeFile(dir.file("file"), "x");
	mkdir(dir.file("dir").c_str(), 0700);
	symlink("dir", dir.file("dirlink").c_str());
	symlink("nothing", dir.file("dangling").c_str());
	mkfifo(dir.file("fifo").c_str(), 0600);

	EXPECT_EQ(FILE_TYPE_REGULAR, getFileType(dir.file("file")));
	EXPECT_EQ(FILE_TYPE_DIRECTORY, getFileType(dir.file("dirlink")));
	EXPECT_EQ(FILE_TYPE_NONEXISTENT, getFileType(dir.file("dangling")));
	EXPECT_EQ(FILE_TYPE_OTHER, getFileType(dir.file("fifo")));
	EXPECT_TRUE(fileExists(dir.file("file")));
	EXPECT_FALSE(dirExists(dir.file("file")));

	try {
		// Using a regular file as a directory gives ENOTDIR, which is reported as an error and not
		// as "nonexistent".
		getFileType(dir.file("file/x"));
		FAIL() << "no exception";
	} catch (const FileSystemException &e) {
		EXPECT_EQ("Cannot stat '" + dir.file("file/x") + "'", e.brief());
		EXPECT_EQ(ENOTDIR, e.code());
	}
}

TEST_F(FileManipTest, CreateFileSetsTheExactModeWhateverTheUmask) {
	// Under 077 a plain open with mode 0644 would yield 0600, so the mode has to be set
	// explicitly. The umask belongs to the whole process and is put back before the checks.
	for (mode_t mask: { 0, 077 }) {
		mode_t old = umask(mask);
		std::string path = dir.file("mode" + std::to_string(mask));
		createFile(path, "secret", 0600);
		createFile(path + ".new", "data", 0644, USER_NOT_GIVEN, GROUP_NOT_GIVEN, false);
		umask(old);
		EXPECT_EQ(0600u, modeOf(path));
		EXPECT_EQ(0644u, modeOf(path + ".new"));
		EXPECT_EQ("secret", readFile(path));
	}
}

TEST_F(FileManipTest, CreateFileWithoutOverwriteKeepsTheExistingFile) {
	std::string path = dir.file("existing");
	writeFile(path, "old");
	// Differs from the 0600 requested below, so a changed mode would show even if the content
	// survived.
	chmod(path.c_str(), 0640);
	createFile(path, "new", 0600, USER_NOT_GIVEN, GROUP_NOT_GIVEN, false);
	EXPECT_EQ("old", readFile(path));
	EXPECT_EQ(0640u, modeOf(path));
}

TEST_F(FileManipTest, CreateFileNeverWritesThroughASymlink) {
	std::string victim = dir.file("victim");
	writeFile(victim, "precious");
	std::string link = dir.file("link");
	symlink(victim.c_str(), link.c_str());

	// Without overwrite the link counts as an existing entry.
	createFile(link, "evil", 0644, USER_NOT_GIVEN, GROUP_NOT_GIVEN, false);
	EXPECT_EQ("precious", readFile(victim));

	// With overwrite the link itself is replaced by a regular file.
	createFile(link, "fresh", 0644);
	EXPECT_EQ("precious", readFile(victim));
	EXPECT_EQ(FILE_TYPE_REGULAR, getFileType(link));
	struct stat buf;
	// getFileType follows links and would say "regular" for an intact link too; lstat proves that
	// the link is gone.
	ASSERT_EQ(0, lstat(link.c_str(), &buf));
	EXPECT_TRUE(S_ISREG(buf.st_mode));
	EXPECT_EQ("fresh", readFile(link));
}

TEST_F(FileManipTest, CreateFileOwnership) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "changing ownership needs root";
	}
	std::string path = dir.file("owned");
	createFile(path, "x", 0600, NOBODY, GROUP_NOT_GIVEN);
	struct stat buf;
	ASSERT_EQ(0, stat(path.c_str(), &buf));
	EXPECT_EQ(NOBODY, buf.st_uid);
	// With no group given, the file gets the group of the running process even though a user was
	// named.
	EXPECT_EQ(getegid(), buf.st_gid);
}

TEST_F(FileManipTest, FailedWritesLoseNothing) {
	// A write to a full disk, simulated by a file size limit of 1 byte.
	std::string existing = dir.file("existing");
	writeFile(existing, "old content");
	std::string fresh = dir.file("fresh");

	// The size limit and the ignored signal stay confined to the child.
	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		struct rlimit rl = { 1, 1 };
		// By default SIGXFSZ kills the process. Ignored, it lets write store the 1 permitted byte
		// and then fail with EFBIG, as a full disk would fail with ENOSPC.
		signal(SIGXFSZ, SIG_IGN);
		setrlimit(RLIMIT_FSIZE, &rl);
		int failures = 0;
		for (const std::string &path: { existing, fresh }) {
			try {
				createFile(path, "much more than one byte", 0644);
			} catch (const FileSystemException &e) {
				if (e.brief() == "Cannot write to file " + path) {
					failures++;
				}
			}
		}
		// A test failure recorded in the child would be lost with it, so the result travels as the
		// exit status. _exit also skips destructors, so the child does not run the cleanup of the
		// directory that the parent still inspects.
		_exit(failures == 2 ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_EQ("old content", readFile(existing));
	EXPECT_FALSE(exists(fresh));
	EXPECT_EQ(1, countEntries(dir.path())) << "temporary files left behind";
}

TEST_F(FileManipTest, SafeReadFile) {
	writeFile(dir.file("ten"), "0123456789");
	symlink("ten", dir.file("link").c_str());
	int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_NE(-1, dirfd);

	// The flag says whether the end was seen, not whether data is missing. The file has 10 bytes:
	// a limit of 10 returns all of them with false, because reading stops before the end shows,
	// and only 11 gives true.
	struct Case {
		size_t maxSize;
		const char *data;
		bool eof;
	} cases[] = {
		{ 4, "0123", false },
		{ 10, "0123456789", false },
		{ 11, "0123456789", true },
	};
	for (const Case &c: cases) {
		std::pair<std::string, bool> result = safeReadFile(dirfd, "ten", c.maxSize);
		EXPECT_EQ(c.data, result.first) << c.maxSize;
		EXPECT_EQ(c.eof, result.second) << c.maxSize;
	}

	try {
		safeReadFile(dirfd, "link", 100);
		ADD_FAILURE() << "followed a symlink";
	} catch (const FileSystemException &e) {
		EXPECT_EQ(ELOOP, e.code());
		EXPECT_EQ("Cannot open 'link' for reading", e.brief());
	}
	// Both names share one inode, so from here on "ten" has two links as well. The size cases
	// therefore have to come before this.
	ASSERT_EQ(0, link(dir.file("ten").c_str(), dir.file("hard").c_str()));
	try {
		safeReadFile(dirfd, "hard", 100);
		ADD_FAILURE() << "read a hard-linked file";
	} catch (const FileSystemException &e) {
		EXPECT_EQ(EMLINK, e.code());
		EXPECT_EQ("Cannot open 'hard' for reading: it has more than one link", e.brief());
	}
	// The inner handler checks the message and rethrows, so that EXPECT_THROW can check the type.
	EXPECT_THROW({
		try {
			safeReadFile(dirfd, "a/b", 100);
		} catch (const ArgumentException &e) {
			EXPECT_STREQ("basename may not contain slashes", e.what());
			throw;
		}
	}, ArgumentException);
	close(dirfd);
}

TEST_F(FileManipTest, UnsafeReadFile) {
	writeFile(dir.file("file"), std::string(100000, 'x'));
	EXPECT_EQ(std::string(100000, 'x'), unsafeReadFile(dir.file("file")));
	EXPECT_THROW(unsafeReadFile(dir.file("missing")), FileSystemException);
}

TEST_F(FileManipTest, MakeDirTreeCreatesEveryMissingLevelWithTheExactMode) {
	// A bare mkdir with 0755 would give 0700 under this umask, on the intermediate levels too.
	mode_t old = umask(077);
	std::string path = dir.file("a/b/c");
	makeDirTree(path, "u=rwx,g=rx,o=rx");
	umask(old);
	for (const std::string &p: { dir.file("a"), dir.file("a/b"), path }) {
		EXPECT_EQ(0755u, modeOf(p)) << p;
	}

	// An existing path is left alone, the mode string is not even parsed.
	writeFile(dir.file("file"), "");
	makeDirTree(dir.file("file"), "bogus");
	// This path is missing, so here the mode string is parsed, and the class letter "a" is
	// rejected.
	EXPECT_THROW(makeDirTree(dir.file("x"), "a=rwx"), InvalidModeStringException);
}

TEST_F(FileManipTest, MakeDirTreeSetsOwnerAndGroup) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "changing ownership needs root";
	}
	// Empty rights for group and others give 0700. Owner and mode must reach the intermediate
	// level "o" as well as the last one.
	makeDirTree(dir.file("o/p"), "u=rwx,g=,o=", NOBODY, NOGROUP);
	for (const std::string &p: { dir.file("o"), dir.file("o/p") }) {
		struct stat buf;
		ASSERT_EQ(0, stat(p.c_str(), &buf));
		EXPECT_EQ(NOBODY, buf.st_uid);
		EXPECT_EQ(NOGROUP, buf.st_gid);
		EXPECT_EQ(0700u, buf.st_mode & 07777);
	}
}

TEST_F(FileManipTest, RemoveDirTreeRemovesLockedDirsAndNeverFollowsLinks) {
	TempDir outside;
	writeFile(outside.file("keep"), "keep");

	std::string tree = dir.file("tree");
	makeDirTree(tree + "/sub/deeper");
	writeFile(tree + "/sub/deeper/file", "x");
	writeFile(tree + "/top", "x");
	// One link at the top and one deeper down lead to a directory outside the tree, whose file
	// must survive the removal.
	symlink(outside.path().c_str(), (tree + "/escape").c_str());
	symlink(outside.path().c_str(), (tree + "/sub/escape").c_str());
	// The inner directory is locked first: once "sub" has mode 0, an ordinary user can no longer
	// reach anything below it.
	chmod((tree + "/sub/deeper").c_str(), 0);
	chmod((tree + "/sub").c_str(), 0);

	removeDirTree(tree);
	EXPECT_FALSE(exists(tree));
	EXPECT_EQ("keep", readFile(outside.file("keep")));

	// Missing paths and plain files are not directory trees.
	removeDirTree(dir.file("missing"));
	writeFile(dir.file("plain"), "x");
	removeDirTree(dir.file("plain"));
	EXPECT_TRUE(exists(dir.file("plain")));
}

TEST_F(FileManipTest, RemoveDirTreeOfALinkRemovesOnlyTheLink) {
	TempDir outside;
	writeFile(outside.file("keep"), "keep");
	symlink(outside.path().c_str(), dir.file("link").c_str());
	// The path itself is a link to a directory here; following it would empty the directory
	// outside.
	removeDirTree(dir.file("link"));
	EXPECT_FALSE(exists(dir.file("link")));
	EXPECT_EQ("keep", readFile(outside.file("keep")));
}

TEST_F(FileManipTest, RemoveDirTreeAsAnOrdinaryUser) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "needs root to switch to nobody";
	}
	// Without root's powers a mode-000 directory really is closed.
	std::string tree = dir.file("usertree");
	makeDirTree(tree + "/locked", "u=rwx,g=,o=", NOBODY, NOGROUP);
	writeFile(tree + "/locked/file", "x");
	chown((tree + "/locked/file").c_str(), NOBODY, NOGROUP);
	// Comes after the file has been created and handed over, so the setup does not depend on
	// passing through a closed directory.
	chmod((tree + "/locked").c_str(), 0);
	// Removing the top of the tree needs write permission on its parent, so the user must own that
	// too.
	chown(dir.path().c_str(), NOBODY, NOGROUP);

	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	if (pid == 0) {
		// The group has to change first, because after setuid the process lacks the right to
		// change it. Status 2 marks a failed switch, 1 an exception from the removal.
		if (setgid(NOGROUP) != 0 || setuid(NOBODY) != 0) {
			_exit(2);
		}
		try {
			removeDirTree(tree);
		} catch (...) {
			_exit(1);
		}
		_exit(0);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	// WEXITSTATUS means something only after a normal exit, hence the assertion before it.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
	EXPECT_FALSE(exists(tree));
}

TEST_F(FileManipTest, OverwritingAFileWithTheLongestPossibleName) {
	// The temporary name beside it must still be a valid name.
	std::string path = dir.file(std::string(NAME_MAX, 'n'));
	createFile(path, "first", 0600);
	// The first call creates the file and this one replaces it, which takes the temporary name. A
	// suffix added to a name of NAME_MAX characters would fail with ENAMETOOLONG.
	createFile(path, "second", 0600);
	EXPECT_EQ("second", readFile(path));
	EXPECT_EQ(0600u, modeOf(path));
	EXPECT_EQ(1, countEntries(dir.path()));
}
