/*
 * Decides from the text of the path which of two removal routes applies, then unlinks the entry
 * only when it passes the checks. A name directly inside the instance's socket directory is
 * checked and unlinked relative to one open directory descriptor, so both steps act on the same
 * directory even if the path leading to it changes in between. Another absolute path is handled by
 * its full name, and only for an unprivileged caller. A failed check or system call on either
 * route ends in SOCKET_FILE_KEPT.
 */
#include <Core/ApplicationPool/SocketFileRemoval.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <FileTools/PathManip.h>
#include <qel/syscalls.h>

namespace ApplicationPool2 {

namespace {

const char APP_SOCKETS_SUBDIR[] = "/apps.s";

// The base name when `path` lies directly in <instanceDir>/apps.s; empty
// otherwise.
std::string
nameInAppSocketsDir(const std::string &path, const StaticString &instanceDir) {
	if (instanceDir.empty()) {
		return std::string();
	}
	// Both paths go through absolutizePath so that the comparison below works on the same form of
	// each.
	std::string dir = absolutizePath(instanceDir.toString()) + APP_SOCKETS_SUBDIR;
	std::string normalized = absolutizePath(path);
	// The size test comes first so that the index dir.size() is valid and a name follows the
	// slash. The slash test rejects sibling directories: with "/i/apps.s" as dir, "/i/apps.s2/a"
	// has the same prefix but a '2' at that place.
	if (normalized.size() <= dir.size() + 1
	 || normalized.compare(0, dir.size(), dir) != 0
	 || normalized[dir.size()] != '/')
	{
		return std::string();
	}
	std::string name = normalized.substr(dir.size() + 1);
	// A deeper path such as "x/a" is refused because the no-follow flags used later cover only the
	// last component, so "x" could be a symbolic link leading elsewhere.
	if (name.find('/') != std::string::npos) {
		return std::string();
	}
	return name;
}

// Whether `buf` is the node `node` describes (any socket when -1).
bool
isTheNode(const struct stat &buf, int node) {
	struct stat nodeBuf;
	if (node == -1) {
		return true;
	}
	// An inode number is unique only within one file system, so the device has to match too. A
	// failed fstat counts as no match, which keeps the file.
	return fstat(node, &nodeBuf) == 0 && nodeBuf.st_dev == buf.st_dev
		&& nodeBuf.st_ino == buf.st_ino;
}

SocketFileRemoval
removeInAppSocketsDir(const std::string &dir, const std::string &name, int node) {
	int dirfd = qel::syscalls::open(dir.c_str(),
		O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dirfd == -1) {
		return SOCKET_FILE_KEPT;
	}
	SocketFileRemoval result = SOCKET_FILE_KEPT;
	struct stat buf;
	// The order matters: fstatat fills `buf` before the two tests read it, and unlinkat runs only
	// once both have passed.
	if (fstatat(dirfd, name.c_str(), &buf, AT_SYMLINK_NOFOLLOW) == 0
	 && S_ISSOCK(buf.st_mode) && isTheNode(buf, node)
	 && unlinkat(dirfd, name.c_str(), 0) == 0)
	{
		result = SOCKET_FILE_REMOVED;
	}
	qel::syscalls::close(dirfd);
	return result;
}

} // namespace

SocketFileRemoval
removeAppSocketFile(const StaticString &path, const StaticString &instanceDir,
	bool privileged, int node)
{
	std::string thePath = path.toString();
	if (thePath.empty() || thePath[0] != '/') {
		return SOCKET_FILE_KEPT;
	}
	std::string name = nameInAppSocketsDir(thePath, instanceDir);
	if (!name.empty()) {
		return removeInAppSocketsDir(absolutizePath(instanceDir.toString())
			+ APP_SOCKETS_SUBDIR, name, node);
	} else if (privileged) {
		return SOCKET_FILE_KEPT;
	}
	struct stat buf;
	if (lstat(thePath.c_str(), &buf) == 0 && S_ISSOCK(buf.st_mode) && isTheNode(buf, node)
	 && unlink(thePath.c_str()) == 0)
	{
		return SOCKET_FILE_REMOVED;
	}
	return SOCKET_FILE_KEPT;
}

} // namespace ApplicationPool2
