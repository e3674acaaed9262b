/*
 * Recognises loader directories by the shape of their socket paths and removes one through
 * directory descriptors. The ownership check and the unlinking of the socket use the same
 * descriptor, so both concern one directory even if its path is renamed in between. Failures end
 * quietly.
 */
#include <Core/SpawningKit/LoaderSocketDirs.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <FileTools/PathManip.h>
#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

namespace {

const char SOCKET_NAME[] = "socket";
const char DIR_PREFIX[] = "corvane-";

int
openDirectory(int parentFd, const char *name) {
	int fd;
	do {
		// O_NOFOLLOW refuses a symbolic link as the last component of `name`.
		fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR);
	return fd;
}

} // namespace

std::vector<std::string>
loaderSocketDirsOf(const Result &result) {
	std::vector<std::string> dirs;
	for (const Result::Socket &socket: result.sockets) {
		if (getSocketAddressType(socket.address) != UnixSocketAddress) {
			continue;
		}
		std::string path = parseUnixSocketAddress(socket.address);
		std::string dir = extractDirName(path);
		// "/tmp/corvane-x.1/socket" passes and yields "/tmp/corvane-x.1"; "/tmp/other/socket" is
		// skipped.
		if (path.empty() || path[0] != '/' || extractBaseName(path) != SOCKET_NAME
		 || !startsWith(extractBaseName(dir), DIR_PREFIX))
		{
			continue;
		}
		dirs.push_back(dir);
	}
	return dirs;
}

void
removeLoaderSocketDir(const std::string &dir, uid_t uid) {
	std::string parent = extractDirName(dir);
	std::string name = extractBaseName(dir);
	int parentFd = openDirectory(AT_FDCWD, parent.c_str());
	if (parentFd == -1) {
		return;
	}
	int dirFd = openDirectory(parentFd, name.c_str());
	struct stat buf;
	if (dirFd != -1 && fstat(dirFd, &buf) == 0 && buf.st_uid == uid) {
		struct stat socketBuf;
		// Without following links, a symbolic link named "socket" is judged as a link and left in
		// place.
		if (fstatat(dirFd, SOCKET_NAME, &socketBuf, AT_SYMLINK_NOFOLLOW) == 0
		 && S_ISSOCK(socketBuf.st_mode))
		{
			unlinkat(dirFd, SOCKET_NAME, 0);
		}
		// Only an empty directory goes.
		unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
	}
	if (dirFd != -1) {
		close(dirFd);
	}
	close(parentFd);
}

} // namespace SpawningKit
