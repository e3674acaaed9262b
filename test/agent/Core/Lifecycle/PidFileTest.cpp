/*
 * Runs PidFile on real files in a temporary directory: the content and mode it writes, what
 * happens to a symbolic link at its path, when it agrees to delete the file, and how a failed
 * write is reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <Exceptions.h>
#include <TestSupport.h>
#include "Core/Lifecycle/PidFile.h"

using namespace Core;
using TestSupport::readFile;
using TestSupport::writeFile;

TEST(PidFileTest, HoldsTheDigitsOnlyWithMode0644) {
	TestSupport::TempDir dir;
	std::string path = dir.file("core.pid");
	// With umask 077 a plain creation with mode 0644 would end up as 0600, so the mode check below
	// shows that write() does not depend on the mask. The mask belongs to the whole process and is
	// put back at once.
	mode_t oldMask = umask(077);
	PidFile pidFile;
	pidFile.write(path, 4321);
	umask(oldMask);
	EXPECT_EQ("4321", readFile(path));
	struct stat buf;
	ASSERT_EQ(0, lstat(path.c_str(), &buf));
	EXPECT_TRUE(S_ISREG(buf.st_mode));
	EXPECT_EQ(0644u, buf.st_mode & 07777);
	EXPECT_TRUE(pidFileHolds(path, 4321));
	// 432 is a prefix of 4321: the whole number has to match, not just its first digits.
	EXPECT_FALSE(pidFileHolds(path, 432));
}

TEST(PidFileTest, ReplacesAPlantedSymlinkWithoutTouchingItsTarget) {
	TestSupport::TempDir dir;
	std::string target = dir.file("precious");
	std::string path = dir.file("core.pid");
	writeFile(target, "keep me");
	ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
	// A link to a file with our digits is not our pid file either.
	writeFile(dir.file("digits"), "77");
	ASSERT_EQ(0, symlink(dir.file("digits").c_str(), dir.file("link").c_str()));
	EXPECT_FALSE(pidFileHolds(dir.file("link"), 77));

	PidFile pidFile;
	pidFile.write(path, 77);
	EXPECT_EQ("keep me", readFile(target));
	struct stat buf;
	// lstat() does not follow links, so this looks at the path itself and not at the old target.
	ASSERT_EQ(0, lstat(path.c_str(), &buf));
	EXPECT_TRUE(S_ISREG(buf.st_mode));
	EXPECT_EQ("77", readFile(path));
}

TEST(PidFileTest, RemovedOnlyByItsWriterWhileItHoldsItsPid) {
	TestSupport::TempDir dir;
	std::string path = dir.file("core.pid");

	// Another core's file, which this process never wrote.
	writeFile(path, "99");
	PidFile never;
	EXPECT_FALSE(never.removeIfOurs());
	EXPECT_EQ("99", readFile(path));

	// Ours, then taken over by another process.
	PidFile ours;
	ours.write(path, 55);
	writeFile(path, "99");
	EXPECT_FALSE(ours.removeIfOurs());
	EXPECT_EQ("99", readFile(path));

	ours.write(path, 55);
	EXPECT_TRUE(ours.removeIfOurs());
	EXPECT_NE(0, access(path.c_str(), F_OK));
	// The successful removal ended the ownership, so a second call has nothing to remove.
	EXPECT_FALSE(ours.removeIfOurs());
}

TEST(PidFileTest, MissingDirectoryIsAClearError) {
	TestSupport::TempDir dir;
	std::string path = dir.file("missing/core.pid");
	PidFile pidFile;
	try {
		pidFile.write(path, 1);
		FAIL() << "FileSystemException expected";
	} catch (const FileSystemException &e) {
		EXPECT_EQ("Cannot create PID file " + path, e.brief());
		EXPECT_EQ(ENOENT, e.code());
	}
	EXPECT_FALSE(pidFile.written());
}
