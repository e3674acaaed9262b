/*
 * Opens the directories of a spawn work directory once and keeps their descriptors, so that files
 * can later be replaced, written and tested relative to them. WorkDirHandles::open() walks to the
 * top directory with openDirectoryNoFollow() and opens the subdirectories from there; the
 * destructor closes them. The free functions take such a descriptor, and writeFileAt() builds on
 * replaceFileAt(). A descriptor of -1 stands for a missing directory throughout.
 */
#include "SpawnEnvSetupper/WorkDirHandles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

// The journey steps whose records the spawn-env-setupper writes.
const JourneyStep RECORDED_STEPS[] = {
	SUBPROCESS_BEFORE_FIRST_EXEC,
	SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL,
	SUBPROCESS_OS_SHELL,
	SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL,
	SUBPROCESS_EXEC_WRAPPER,
	SUBPROCESS_APP_LOAD_OR_EXEC
};

const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int
openAtRetrying(int dirFd, const char *name, int flags, mode_t mode = 0) {
	int fd;
	do {
		fd = openat(dirFd, name, flags, mode);
	} while (fd == -1 && errno == EINTR);
	return fd;
}

void
closeIfOpen(int &fd) {
	if (fd != -1) {
		close(fd);
		fd = -1;
	}
}

} // anonymous namespace

int
openDirectoryNoFollow(const std::string &path) {
	int current = path.compare(0, 1, "/") == 0
		? openAtRetrying(AT_FDCWD, "/", DIR_FLAGS)
		: openAtRetrying(AT_FDCWD, ".", DIR_FLAGS);
	size_t pos = 0;
	// Empty components and "." are skipped: "/srv//app" opens "/", then "srv", then "app". An
	// empty path skips the loop and yields the current directory.
	while (current != -1 && pos < path.size()) {
		size_t end = path.find('/', pos);
		if (end == std::string::npos) {
			end = path.size();
		}
		std::string component = path.substr(pos, end - pos);
		pos = end + 1;
		if (component.empty() || component == ".") {
			continue;
		}
		int next = openAtRetrying(current, component.c_str(), DIR_FLAGS);
		// close() may overwrite errno, which the caller needs when openat() failed.
		int e = errno;
		close(current);
		errno = e;
		current = next;
	}
	return current;
}

int
replaceFileAt(int dirFd, const char *name, mode_t mode) {
	if (dirFd == -1) {
		errno = EBADF;
		return -1;
	}
	if (unlinkat(dirFd, name, 0) == -1 && errno != ENOENT) {
		return -1;
	}
	// O_EXCL makes this fail with EEXIST if the name reappears after the unlink, rather than
	// opening what was put there.
	int fd = openAtRetrying(dirFd, name,
		O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
	// The umask reduces the mode given to openat(): 0644 under umask 077 would create 0600.
	// fchmod() sets the exact mode.
	if (fd != -1 && fchmod(fd, mode) == -1) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

void
writeFileAt(int dirFd, const char *name, const StaticString &content,
	const std::string &displayPath)
{
	int fd = replaceFileAt(dirFd, name, 0644);
	if (fd == -1) {
		int e = errno;
		throw FileSystemException("Cannot create file " + displayPath, e, displayPath);
	}
	FdGuard guard(fd, __FILE__, __LINE__);
	const char *data = content.data();
	size_t left = content.size();
	// write() may take fewer bytes than asked, so the loop continues from the first unwritten
	// byte. Empty content leaves an empty file.
	while (left > 0) {
		ssize_t written = write(fd, data, left);
		if (written == -1 && errno == EINTR) {
			continue;
		} else if (written == -1) {
			int e = errno;
			throw FileSystemException("Cannot write to file " + displayPath, e, displayPath);
		}
		data += written;
		left -= written;
	}
}

bool
existsAt(int dirFd, const char *name) {
	struct stat buf;
	return dirFd != -1 && fstatat(dirFd, name, &buf, AT_SYMLINK_NOFOLLOW) == 0;
}


WorkDirHandles::WorkDirHandles()
	: workDir(-1),
	  responseDir(-1),
	  errorDir(-1),
	  envDumpDir(-1)
	{ }

WorkDirHandles::~WorkDirHandles() {
	closeIfOpen(workDir);
	closeIfOpen(responseDir);
	closeIfOpen(errorDir);
	closeIfOpen(envDumpDir);
	for (auto &entry: stepDirs) {
		closeIfOpen(entry.second);
	}
}

void
WorkDirHandles::open(const std::string &workDirPath) {
	// Call this once per object: a second call would overwrite open descriptors without closing
	// them.
	workDir = openDirectoryNoFollow(workDirPath);
	if (workDir == -1) {
		return;
	}
	responseDir = openAtRetrying(workDir, "response", DIR_FLAGS);
	envDumpDir = openAtRetrying(workDir, "envdump", DIR_FLAGS);
	if (responseDir == -1) {
		return;
	}
	errorDir = openAtRetrying(responseDir, "error", DIR_FLAGS);
	int stepsDir = openAtRetrying(responseDir, "steps", DIR_FLAGS);
	if (stepsDir == -1) {
		return;
	}
	for (JourneyStep step: RECORDED_STEPS) {
		std::string name = journeyStepToStringLowerCase(step);
		int fd = openAtRetrying(stepsDir, name.c_str(), DIR_FLAGS);
		if (fd != -1) {
			stepDirs[step] = fd;
		}
	}
	// The step descriptors stay valid after their parent directory is closed.
	close(stepsDir);
}

int
WorkDirHandles::stepDir(JourneyStep step) const {
	auto it = stepDirs.find(step);
	return it == stepDirs.end() ? -1 : it->second;
}

} // namespace SpawnEnvSetupper
