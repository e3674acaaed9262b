#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <IOTools/Sockets.h>
#include <TestSupport.h>
#include "Core/Lifecycle/OwnSocketFiles.h"

using namespace Core;
using TestSupport::readFile;
using TestSupport::writeFile;

static bool
exists(const std::string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0;
}

static std::string
bound(const std::string &path) {
	int fd = createUnixServer(path);
	close(fd);
	return path;
}

TEST(OwnSocketFilesTest, RemovesItsSocketsAndNothingPutInTheirPlace) {
	TestSupport::TempDir dir;
	OwnSocketFiles files;
	std::string kept = bound(dir.file("kept.sock"));
	files.add(kept);
	// Replaced by another socket at the same path: another process's. The
	// replacements are made while the first file still exists, so that
	// they cannot get its inode number.
	std::string rebound = bound(dir.file("rebound.sock"));
	files.add(rebound);
	bound(dir.file("other.sock"));
	ASSERT_EQ(0, rename(dir.file("other.sock").c_str(), rebound.c_str()));
	// Replaced by a regular file and by a symbolic link to a socket of ours.
	std::string replaced = bound(dir.file("replaced.sock"));
	files.add(replaced);
	writeFile(dir.file("plain"), "keep me");
	ASSERT_EQ(0, rename(dir.file("plain").c_str(), replaced.c_str()));
	std::string linked = bound(dir.file("linked.sock"));
	files.add(linked);
	ASSERT_EQ(0, rename(linked.c_str(), dir.file("moved.sock").c_str()));
	ASSERT_EQ(0, symlink(dir.file("moved.sock").c_str(), linked.c_str()));
	// Gone already.
	std::string gone = bound(dir.file("gone.sock"));
	files.add(gone);
	ASSERT_EQ(0, unlink(gone.c_str()));

	EXPECT_EQ(1u, files.removeAll());
	EXPECT_TRUE(files.empty());
	EXPECT_FALSE(exists(kept));
	EXPECT_TRUE(exists(rebound));
	EXPECT_EQ("keep me", readFile(replaced));
	EXPECT_TRUE(exists(linked));
	EXPECT_TRUE(exists(dir.file("moved.sock")));
	EXPECT_FALSE(exists(gone));
}

TEST(OwnSocketFilesTest, RemembersOnlySockets) {
	TestSupport::TempDir dir;
	OwnSocketFiles files;
	writeFile(dir.file("plain"), "x");
	files.add(dir.file("plain"));
	files.add(dir.file("absent"));
	EXPECT_TRUE(files.empty());
	EXPECT_EQ(0u, files.removeAll());
	EXPECT_EQ("x", readFile(dir.file("plain")));
}
