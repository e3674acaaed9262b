#include <FileTools/FileManip.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <FileTools/CachedFileStat.h>
#include <FileTools/PathManip.h>
#include <IOTools/IOUtils.h>
#include <Utils.h>
#include <qel/syscalls.h>

namespace {

const int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::atomic<unsigned int> tempFileCounter(0);

int
openRetryingEintr(const char *path, int flags, mode_t mode) {
	int fd;
	do {
		fd = open(path, flags, mode);
	} while (fd == -1 && errno == EINTR);
	return fd;
}

// Opens a fresh file next to `filename` for an atomic replacement and stores
// its name in `tempName`; -1 with errno on failure.
int
openTemporarySibling(const std::string &filename, mode_t permissions, std::string &tempName) {
	std::string dir = extractDirName(filename);
	std::string base = extractBaseName(filename);
	while (true) {
		char suffix[64];
		snprintf(suffix, sizeof(suffix), ".tmp.%ld.%u", (long) getpid(),
			tempFileCounter.fetch_add(1));
		// Cut the base name so that a name of NAME_MAX bytes still gets a
		// valid temporary sibling.
		size_t maxBaseLen = NAME_MAX - 1 - strlen(suffix);
		tempName = dir + "/." + base.substr(0, maxBaseLen) + suffix;
		int fd = openRetryingEintr(tempName.c_str(), CREATE_FLAGS, permissions);
		if (fd != -1 || errno != EEXIST) {
			return fd;
		}
	}
}

// Steps 4-7 of writing a new file: exact mode, owner, contents, close.
void
fillNewFile(FileDescriptor &fd, const std::string &filename, const StaticString &contents,
	mode_t permissions, uid_t owner, gid_t group)
{
	int ret;
	do {
		ret = fchmod(fd, permissions);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		throw FileSystemException("Cannot set permissions on " + filename, e, filename);
	}

	if (owner != USER_NOT_GIVEN || group != GROUP_NOT_GIVEN) {
		do {
			ret = fchown(fd, owner, group);
		} while (ret == -1 && errno == EINTR);
		if (ret == -1) {
			int e = errno;
			throw FileSystemException("Cannot set ownership for " + filename, e, filename);
		}
	}

	try {
		writeExact(fd, contents.data(), contents.size());
	} catch (const SystemException &e) {
		throw FileSystemException("Cannot write to file " + filename, e.code(), filename);
	}
	fd.close(true);
}

} // anonymous namespace


FileGuard::FileGuard(const StaticString &_filename)
	: filename(_filename.data(), _filename.size()),
	  committed(false)
	{ }

FileGuard::~FileGuard() {
	if (!committed) {
		int ret;
		do {
			ret = unlink(filename.c_str());
		} while (ret == -1 && errno == EINTR);
	}
}

FileType
getFileType(const StaticString &filename, CachedFileStat *cstat,
	boost::mutex *cstatMutex, unsigned int throttleRate)
{
	struct stat buf;
	int ret;

	if (cstat != nullptr) {
		boost::unique_lock<boost::mutex> l;
		if (cstatMutex != nullptr) {
			l = boost::unique_lock<boost::mutex>(*cstatMutex);
		}
		ret = cstat->stat(filename, &buf, throttleRate);
	} else {
		std::string ntFilename = filename.toString();
		ret = stat(ntFilename.c_str(), &buf);
	}

	if (ret == -1) {
		int e = errno;
		if (e == ENOENT) {
			return FILE_TYPE_NONEXISTENT;
		}
		throw FileSystemException("Cannot stat '" + filename + "'", e, filename);
	} else if (S_ISREG(buf.st_mode)) {
		return FILE_TYPE_REGULAR;
	} else if (S_ISDIR(buf.st_mode)) {
		return FILE_TYPE_DIRECTORY;
	} else {
		return FILE_TYPE_OTHER;
	}
}

bool
fileExists(const StaticString &filename, CachedFileStat *cstat,
	boost::mutex *cstatMutex, unsigned int throttleRate)
{
	return getFileType(filename, cstat, cstatMutex, throttleRate) == FILE_TYPE_REGULAR;
}

bool
dirExists(const StaticString &filename, CachedFileStat *cstat,
	boost::mutex *cstatMutex, unsigned int throttleRate)
{
	return getFileType(filename, cstat, cstatMutex, throttleRate) == FILE_TYPE_DIRECTORY;
}

void
createFile(const std::string &filename, const StaticString &contents,
	mode_t permissions, uid_t owner, gid_t group, bool overwrite,
	const char *callerFile, unsigned int callerLine)
{
	if (callerFile == nullptr || callerLine == 0) {
		callerFile = __FILE__;
		callerLine = __LINE__;
	}

	// O_EXCL|O_NOFOLLOW: we only ever write into a file we just created, so a
	// link planted at the name cannot redirect root's write.
	std::string target = overwrite ? std::string() : filename;
	int rawFd;
	if (overwrite) {
		rawFd = openTemporarySibling(filename, permissions, target);
	} else {
		rawFd = openRetryingEintr(filename.c_str(), CREATE_FLAGS, permissions);
	}
	if (rawFd == -1) {
		int e = errno;
		if (!overwrite && e == EEXIST) {
			return;
		}
		throw FileSystemException("Cannot create file " + filename, e, filename);
	}

	FileDescriptor fd(rawFd, callerFile, callerLine);
	FileGuard guard(target);
	fillNewFile(fd, filename, contents, permissions, owner, group);

	if (overwrite) {
		// rename() replaces a link at `filename` itself, never its target.
		if (rename(target.c_str(), filename.c_str()) == -1) {
			int e = errno;
			throw FileSystemException("Cannot create file " + filename, e, filename);
		}
	}
	guard.commit();
}

std::string
unsafeReadFile(const std::string &filename) {
	int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot open '" + filename + "' for reading",
			e, filename);
	}
	FdGuard guard(fd, __FILE__, __LINE__);
	return readAll(fd, std::numeric_limits<size_t>::max()).first;
}

namespace {

// For reading a file that someone else may control: a link at `name`
// (ELOOP) or a FIFO (which would block the open) cannot stand in for it.
int
openForSafeReading(int dirfd, const std::string &name) {
	int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot open '" + name + "' for reading", e, name);
	}
	return fd;
}

} // anonymous namespace

std::pair<std::string, bool>
safeReadFile(int dirfd, const StaticString &basename, size_t maxSize) {
	if (basename.find('/') != StaticString::npos) {
		throw ArgumentException("basename may not contain slashes");
	}

	std::string name = basename.toString();
	int fd = openForSafeReading(dirfd, name);
	FdGuard guard(fd, __FILE__, __LINE__);
	// Whoever controls the directory may have hard-linked a file there that
	// they cannot read themselves (where the system allows such links).
	struct stat info;
	if (fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) && info.st_nlink > 1) {
		throw FileSystemException("Cannot open '" + name
			+ "' for reading: it has more than one link", EMLINK, name);
	}
	return readAll(fd, maxSize);
}

int
openAndStatForSafeReading(const std::string &path, struct stat &info) {
	int fd = openForSafeReading(AT_FDCWD, path);
	if (fstat(fd, &info) == -1) {
		int e = errno;
		close(fd);
		throw FileSystemException("Cannot stat '" + path + "'", e, path);
	}
	return fd;
}

std::string
readRegularFile(const std::string &path) {
	struct stat info;
	int fd = openAndStatForSafeReading(path, info);
	FdGuard guard(fd, __FILE__, __LINE__);
	if (!S_ISREG(info.st_mode)) {
		throw FileSystemException("Cannot open '" + path + "' for reading: not a regular file",
			S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
	}
	return readAll(fd, std::numeric_limits<size_t>::max()).first;
}
