/*
 * Clears dead instance directories out of a registry shared by several watchdogs and maintains the
 * link to the current one. Liveness is judged by file locks, which the kernel drops when the last
 * process holding them ends, so no PID is compared. removeStaleInstanceDirs() filters by name,
 * then by owner and lock. The caller's RegistryLock has to span the whole change, or a directory
 * just created but not yet locked would look abandoned.
 */
#include "Watchdog/InstanceRegistry.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>

using namespace std;

namespace Watchdog {

const char CURRENT_INSTANCE_LINK[] = "current";

namespace {

// The random part of an instance directory's name.
const size_t NAME_CHARACTERS = 7;

int flockRetrying(int fd, int operation) {
	int ret;
	do {
		ret = flock(fd, operation);
	} while (ret == -1 && errno == EINTR);
	return ret;
}

// With the prefix "corvane" a name has 7 + 1 + 7 = 15 characters: "corvane.AbCdEfG" passes,
// "corvane.AbC-EfG" does not.
bool looksLikeInstanceDirName(const string &name, const string &prefix) {
	if (name.size() != prefix.size() + 1 + NAME_CHARACTERS
	 || name.compare(0, prefix.size() + 1, prefix + ".") != 0)
	{
		return false;
	}
	for (size_t i = prefix.size() + 1; i < name.size(); i++) {
		if (!isalnum((unsigned char) name[i])) {
			return false;
		}
	}
	return true;
}

// A directory of ours that nobody locks: its watchdog is gone.
bool isStale(int registryFd, const string &name) {
	struct stat info;
	if (fstatat(registryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == -1
	 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
	{
		return false;
	}
	int lockFd = openat(registryFd, (name + "/lock").c_str(),
		O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (lockFd == -1) {
		// Creation died before the lock file: stale only when it is ours
		// beyond doubt.
		return errno == ENOENT && faccessat(registryFd, (name + "/properties.json").c_str(),
			F_OK, AT_SYMLINK_NOFOLLOW) == 0;
	}
	// A flock() lock belongs to the open file, so this fresh descriptor also conflicts with a lock
	// that our own process holds. Closing it gives up the trial lock.
	bool free = flockRetrying(lockFd, LOCK_EX | LOCK_NB) == 0;
	close(lockFd);
	return free;
}

string currentLinkPath(const string &instanceDir) {
	return extractDirName(instanceDir) + "/" + CURRENT_INSTANCE_LINK;
}

} // namespace


RegistryLock::RegistryLock(const string &registryDir)
	: fd(open(registryDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
	// Waits until another holder is done. Closing the descriptor releases the lock, and O_CLOEXEC
	// keeps executed programs from holding on to it.
	if (fd != -1 && flockRetrying(fd, LOCK_EX) == -1) {
		close(fd);
		fd = -1;
	}
}

RegistryLock::~RegistryLock() {
	if (fd != -1) {
		close(fd);
	}
}

void
removeStaleInstanceDirs(const string &registryDir, const string &prefix) {
	int registryFd = open(registryDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (registryFd == -1) {
		// Creating the instance directory will say why.
		return;
	}
	DIR *dir = fdopendir(registryFd);
	if (dir == nullptr) {
		close(registryFd);
		return;
	}
	std::unique_ptr<DIR, int (*)(DIR *)> guard(dir, closedir);
	// Collected first, because removing entries while readdir() runs can change what the scan
	// returns.
	vector<string> stale;
	while (struct dirent *entry = readdir(dir)) {
		string name = entry->d_name;
		if (looksLikeInstanceDirName(name, prefix) && isStale(registryFd, name)) {
			stale.push_back(name);
		}
	}
	for (const string &name : stale) {
		string path = registryDir + "/" + name;
		try {
			removeDirTree(path);
			P_NOTICE("Removed the stale instance directory " << path
				<< " (no running watchdog holds it)");
		} catch (const std::exception &e) {
			P_WARN("Cannot remove the stale instance directory " << path << ": " << e.what());
		}
	}
}

void
publishCurrentInstance(const string &instanceDir) {
	string link = currentLinkPath(instanceDir);
	string temporary = link + "." + to_string(getpid()) + ".tmp";
	// A leftover of a killed process with the same PID would make symlink() fail with EEXIST.
	unlink(temporary.c_str());
	if (symlink(extractBaseName(instanceDir).c_str(), temporary.c_str()) == -1) {
		int e = errno;
		throw FileSystemException("Cannot create the symbolic link " + temporary, e, temporary);
	}
	// rename() replaces the old link in one step, so readers find either the old or the new
	// target, never a gap.
	if (rename(temporary.c_str(), link.c_str()) == -1) {
		int e = errno;
		unlink(temporary.c_str());
		throw FileSystemException("Cannot rename " + temporary + " to " + link, e, link);
	}
}

void
withdrawCurrentInstance(const string &instanceDir) {
	string link = currentLinkPath(instanceDir);
	char target[PATH_MAX];
	ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
	// readlink() adds no terminator, so its size sets the string's end. A link that another
	// watchdog has since published names another directory and stays.
	if (size > 0 && string(target, size) == extractBaseName(instanceDir)) {
		unlink(link.c_str());
	}
}

} // namespace Watchdog
