// Which socket files a process's clean-up removes: only sockets, and as
// root only those directly in <instanceDir>/apps.s.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Core/ApplicationPool/SocketFileRemoval.h>
#include <FileDescriptor.h>
#include <IOTools/SocketNode.h>
#include <PoolTestSupport.h>

using namespace ApplicationPool2;
using namespace TestSupport;

namespace {

// Calls removeAppSocketFile on real sockets, symlinks and regular files in temporary directories,
// then compares its result with what is left on disk. The table test builds a fresh instance
// directory for each case, the second test passes an empty instance directory, and the third
// passes a node descriptor so that the socket's identity decides and not the path alone. The
// existence helper uses lstat, so a symlink counts by itself, whatever its target.
bool
exists(const std::string &path) {
	struct stat buf;
	return lstat(path.c_str(), &buf) == 0;
}

enum Kind { SOCKET_IN_APPS_DIR, SOCKET_ELSEWHERE, SYMLINK_IN_APPS_DIR,
	REGULAR_FILE_IN_APPS_DIR, SOCKET_IN_APPS_SUBDIR, DOT_DOT_OUT_OF_APPS_DIR };

struct RemovalCase {
	const char *name;
	Kind kind;
	bool privileged;
	// True expects SOCKET_FILE_REMOVED and nothing left at the path; false expects
	// SOCKET_FILE_KEPT and the file still there.
	bool removed;
};

TEST(SocketFileRemovalTest, RemovesOnlySocketsWhereItMay) {
	const RemovalCase cases[] = {
		{ "root: socket in apps.s", SOCKET_IN_APPS_DIR, true, true },
		{ "root: socket elsewhere", SOCKET_ELSEWHERE, true, false },
		{ "root: symlink in apps.s to a socket", SYMLINK_IN_APPS_DIR, true, false },
		{ "root: regular file in apps.s", REGULAR_FILE_IN_APPS_DIR, true, false },
		{ "root: socket below apps.s", SOCKET_IN_APPS_SUBDIR, true, false },
		{ "root: apps.s/../socket", DOT_DOT_OUT_OF_APPS_DIR, true, false },
		{ "user: socket in apps.s", SOCKET_IN_APPS_DIR, false, true },
		{ "user: socket elsewhere", SOCKET_ELSEWHERE, false, true },
		{ "user: symlink in apps.s to a socket", SYMLINK_IN_APPS_DIR, false, false },
		{ "user: regular file in apps.s", REGULAR_FILE_IN_APPS_DIR, false, false },
	};
	for (const RemovalCase &c: cases) {
		SCOPED_TRACE(c.name);
		TempDir instanceDir, elsewhere;
		std::string apps = instanceDir.file("apps.s");
		ASSERT_EQ(0, mkdir(apps.c_str(), 0700));
		ASSERT_EQ(0, mkdir((apps + "/sub").c_str(), 0700));
		// keptTarget stays empty except in the symlink and dot-dot cases, where it names the real
		// socket that must survive.
		std::string path, keptTarget;
		// Declared outside the switch so that the listener lives until the checks at the end of
		// the iteration.
		std::unique_ptr<UnixListener> listener;
		switch (c.kind) {
		case SOCKET_IN_APPS_DIR:
			path = apps + "/app.sock";
			listener.reset(new UnixListener(path));
			break;
		case SOCKET_ELSEWHERE:
			path = elsewhere.file("app.sock");
			listener.reset(new UnixListener(path));
			break;
		case SYMLINK_IN_APPS_DIR:
			keptTarget = elsewhere.file("app.sock");
			listener.reset(new UnixListener(keptTarget));
			path = apps + "/link.sock";
			ASSERT_EQ(0, symlink(keptTarget.c_str(), path.c_str()));
			break;
		case REGULAR_FILE_IN_APPS_DIR:
			path = apps + "/file";
			writeFile(path, "data");
			break;
		case SOCKET_IN_APPS_SUBDIR:
			path = apps + "/sub/app.sock";
			listener.reset(new UnixListener(path));
			break;
		case DOT_DOT_OUT_OF_APPS_DIR:
			keptTarget = instanceDir.file("core.sock");
			listener.reset(new UnixListener(keptTarget));
			// As text this begins with the apps.s directory, but it resolves to core.sock in the
			// instance directory, so a plain prefix comparison would accept it.
			path = apps + "/../core.sock";
			break;
		}
		SocketFileRemoval result = removeAppSocketFile(path, instanceDir.path(),
			c.privileged);
		EXPECT_EQ(c.removed ? SOCKET_FILE_REMOVED : SOCKET_FILE_KEPT, result);
		EXPECT_EQ(!c.removed, exists(path));
		if (!keptTarget.empty()) {
			EXPECT_TRUE(exists(keptTarget));
		}
	}
}

TEST(SocketFileRemovalTest, WithoutAnInstanceDirectoryRootRemovesNothing) {
	TempDir dir;
	UnixListener listener(dir.file("app.sock"));
	// With an empty instance directory there is no apps.s to compare the path with, so the
	// privileged call must keep even a real socket.
	EXPECT_EQ(SOCKET_FILE_KEPT, removeAppSocketFile(listener.path(), "", true));
	EXPECT_TRUE(exists(listener.path()));
}

// The application unlinked its checked socket and another one now lies at
// the path: that one stays; the checked node itself goes.
TEST(SocketFileRemovalTest, WithItsNodeOnlyTheCheckedSocketIsRemoved) {
	TempDir instanceDir;
	std::string apps = instanceDir.file("apps.s");
	ASSERT_EQ(0, mkdir(apps.c_str(), 0700));
	std::string path = apps + "/app.sock";
	struct stat st;
	// Declared outside the block so that it still refers to the first socket after its listener is
	// gone and a second one has taken over the path.
	FileDescriptor node;
	{
		UnixListener checked(path);
		node = openSocketNode(path, st);
		ASSERT_NE(-1, (int) node);
	}
	UnixListener other(path);
	EXPECT_EQ(SOCKET_FILE_KEPT, removeAppSocketFile(path, instanceDir.path(), true, node));
	EXPECT_TRUE(exists(path));

	FileDescriptor otherNode = openSocketNode(path, st);
	EXPECT_EQ(SOCKET_FILE_REMOVED, removeAppSocketFile(path, instanceDir.path(), true,
		otherNode));
	EXPECT_FALSE(exists(path));
}

} // namespace
