// makeDirTree() and removeDirTree() of FileManip.h. Both work through
// directory descriptors, one component at a time, so that a symbolic link
// swapped into the tree while we work cannot make root create, chmod, chown
// or delete anything outside it.
#include <FileTools/FileManip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <FileTools/PathManip.h>
#include <Utils.h>

namespace {

const int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int DIR_PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* ---- makeDirTree ---- */

// The components of `path` that do not exist yet, outermost first.
std::vector<std::string>
missingComponents(const std::string &path) {
	std::vector<std::string> result;
	std::string current = path;
	while (current != "/" && current != "."
		&& getFileType(current) == FILE_TYPE_NONEXISTENT)
	{
		result.insert(result.begin(), current);
		current = extractDirName(current);
	}
	return result;
}

void
setDirectoryOwner(int fd, const std::string &component, const std::string &path,
	uid_t owner, gid_t group)
{
	int ret;
	do {
		ret = fchown(fd, owner, group);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		char message[1024];
		snprintf(message, sizeof(message),
			"Cannot change the directory '%s' its UID to %lld and GID to %lld",
			component.c_str(), (long long) owner, (long long) group);
		throw FileSystemException(message, e, path);
	}
}

// Creates `component` (the path; `name` its last part) inside `parentFd`,
// or accepts a real directory that appeared meanwhile. Returns its descriptor.
int
makeOneDirectory(int parentFd, const std::string &component, const std::string &name,
	const std::string &path, mode_t mode, uid_t owner, gid_t group)
{
	int ret;
	do {
		ret = mkdirat(parentFd, name.c_str(), mode);
	} while (ret == -1 && errno == EINTR);
	bool created = ret == 0;
	if (!created && errno != EEXIST) {
		int e = errno;
		throw FileSystemException("Cannot create directory '" + component + "'",
			e, component);
	}

	int fd;
	do {
		fd = openat(parentFd, name.c_str(), DIR_OPEN_FLAGS);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		// ENOTDIR or ELOOP: something other than a directory took the name.
		int e = errno;
		throw FileSystemException("Cannot create directory '" + component + "'",
			e, component);
	}
	FdGuard guard(fd, nullptr, 0);

	if (created) {
		do {
			ret = fchmod(fd, mode);
		} while (ret == -1 && errno == EINTR);
		if (owner != USER_NOT_GIVEN || group != GROUP_NOT_GIVEN) {
			setDirectoryOwner(fd, component, path, owner, group);
		}
	}
	guard.clear();
	return fd;
}

int
openExistingAncestor(const std::string &component) {
	std::string parent = extractDirName(component);
	int fd;
	do {
		fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot create directory '" + component + "'",
			e, component);
	}
	return fd;
}


/* ---- removeDirTree ---- */

// Removes everything inside the directory `dirFd` (named `path` for
// messages). Returns false when something could not be removed; continues
// with the other entries regardless, like rm -rf.
bool removeContents(int dirFd, const std::string &path);

bool
isGone(int e) {
	return e == ENOENT;
}

// Closes a descriptor that the removal only read through. A failed close
// still releases it, so the removal goes on instead of leaving the rest
// of the tree behind.
class ListingFdGuard {
private:
	int fd;

public:
	explicit ListingFdGuard(int _fd)
		: fd(_fd)
		{ }

	~ListingFdGuard() {
		runNow();
	}

	ListingFdGuard(const ListingFdGuard &) = delete;
	ListingFdGuard &operator=(const ListingFdGuard &) = delete;

	void runNow() {
		if (fd != -1) {
			int theFd = fd;
			fd = -1;
			safelyClose(theFd, true);
		}
	}
};

// Opens the subdirectory `name` of `parentFd` for listing, first granting its
// owner rwx when that is missing (so mode-000 directories can be emptied).
int
openSubdirForRemoval(int parentFd, const char *name) {
	int pathFd = openat(parentFd, name, DIR_PATH_FLAGS);
	if (pathFd == -1) {
		return -1;
	}
	ListingFdGuard guard(pathFd);
	struct stat buf;
	if (fstat(pathFd, &buf) == 0 && (buf.st_mode & S_IRWXU) != S_IRWXU) {
		// An O_PATH descriptor cannot be fchmod()ed; its /proc alias reaches
		// exactly the directory we opened, never a link's target.
		char procPath[64];
		snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", pathFd);
		chmod(procPath, (buf.st_mode & 07777) | S_IRWXU);
	}
	int fd = openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int e = errno;
	guard.runNow();
	errno = e;
	return fd;
}

bool
removeEntry(int dirFd, const std::string &dirPath, const char *name) {
	struct stat buf;
	if (fstatat(dirFd, name, &buf, AT_SYMLINK_NOFOLLOW) == -1) {
		return isGone(errno);
	}

	bool ok = true;
	if (S_ISDIR(buf.st_mode)) {
		int subFd = openSubdirForRemoval(dirFd, name);
		if (subFd == -1) {
			return isGone(errno);
		}
		ListingFdGuard guard(subFd);
		ok = removeContents(subFd, dirPath + "/" + name);
		guard.runNow();
		if (unlinkat(dirFd, name, AT_REMOVEDIR) == -1 && !isGone(errno)) {
			ok = false;
		}
	} else if (unlinkat(dirFd, name, 0) == -1 && !isGone(errno)) {
		ok = false;
	}
	return ok;
}

bool
removeContents(int dirFd, const std::string &path) {
	int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
	if (listFd == -1) {
		return false;
	}
	DIR *dir = fdopendir(listFd);
	if (dir == nullptr) {
		close(listFd);
		return false;
	}

	// Collect first: removing while iterating may make readdir skip entries.
	std::vector<std::string> names;
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
			names.push_back(entry->d_name);
		}
	}
	closedir(dir);

	bool ok = true;
	for (const std::string &name: names) {
		if (!removeEntry(dirFd, path, name.c_str())) {
			ok = false;
		}
	}
	return ok;
}

} // anonymous namespace


void
makeDirTree(const std::string &path, const StaticString &modeString,
	uid_t owner, gid_t group)
{
	struct stat buf;
	if (stat(path.c_str(), &buf) == 0) {
		return;
	}

	mode_t mode = parseModeString(modeString);
	std::vector<std::string> components = missingComponents(path);
	if (components.empty()) {
		return;
	}

	int parentFd = openExistingAncestor(components.front());
	FdGuard guard(parentFd, nullptr, 0);
	for (const std::string &component: components) {
		parentFd = makeOneDirectory(parentFd, component,
			extractBaseName(component), path, mode, owner, group);
		guard = FdGuard(parentFd, nullptr, 0);
	}
}

void
removeDirTree(const std::string &path) {
	if (!dirExists(path)) {
		return;
	}

	struct stat buf;
	if (lstat(path.c_str(), &buf) == 0 && S_ISLNK(buf.st_mode)) {
		if (unlink(path.c_str()) == -1 && !isGone(errno)) {
			throw RuntimeException("Cannot remove directory '" + path + "'");
		}
		return;
	}

	bool ok;
	int dirFd = openSubdirForRemoval(AT_FDCWD, path.c_str());
	if (dirFd == -1) {
		ok = isGone(errno);
	} else {
		ListingFdGuard guard(dirFd);
		ok = removeContents(dirFd, path);
	}
	if (rmdir(path.c_str()) == -1 && !isGone(errno)) {
		ok = false;
	}
	if (!ok) {
		throw RuntimeException("Cannot remove directory '" + path + "'");
	}
}
