/*
 * Creates, hands over and removes the temporary directory of a spawn, and clears away those that
 * dead cores left behind. The path member carries the ownership: while it is set the destructor
 * removes the tree, and handing the path out empties it. Names are built and parsed by matching
 * helpers, so a change to the name format must be made in both namePrefixFor() and
 * corePidInName(), or leftovers are no longer found.
 */
#include <Core/SpawningKit/Handshake/WorkDir.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <Core/SpawningKit/Handshake/WorkDirRemover.h>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include <qel/interruption.h>

#ifndef CORVANE_SPAWN_WORK_DIR_PARENT
	#error "CORVANE_SPAWN_WORK_DIR_PARENT must be defined by the build"
#endif

namespace SpawningKit {

static const char NAME_PREFIX[] = "corvane.spawn.";
static const char RANDOM_PART[] = "XXXXXXXXXX";
static const size_t MAX_INSTANCE_TAG_SIZE = 32;

namespace {

std::string
namePrefixFor(const std::string &instanceDir) {
	if (instanceDir.empty()) {
		return NAME_PREFIX;
	}
	// For an instance directory /run/corvane.Ab1 and pid 123 this gives "corvane.spawn.iAb1-123.".
	return HandshakeWorkDir::identityPrefix(instanceDir) + std::to_string((long long) getpid())
		+ ".";
}

// The pid in "<identity prefix><pid>.<random>"; -1 when `name` is not so.
pid_t
corePidInName(const std::string &name, const std::string &prefix) {
	if (name.compare(0, prefix.size(), prefix) != 0) {
		return -1;
	}
	size_t dot = name.find('.', prefix.size());
	// Ten digits are enough for the largest accepted pid, 2147483647, and keep the sum below far
	// from overflowing.
	if (dot == std::string::npos || dot == prefix.size() || dot - prefix.size() > 10) {
		return -1;
	}
	long long pid = 0;
	for (size_t i = prefix.size(); i < dot; i++) {
		if (name[i] < '0' || name[i] > '9') {
			return -1;
		}
		pid = pid * 10 + (name[i] - '0');
	}
	// Zero must not pass: kill() would take it as the caller's process group, not as one process.
	return pid > 0 && pid <= 0x7fffffff ? (pid_t) pid : -1;
}

// Every entry of workDirParent() that names a work directory of the
// instance, with the pid of its core.
std::vector<std::pair<std::string, pid_t>>
listInstanceWorkDirs(const std::string &instanceDir) {
	std::vector<std::pair<std::string, pid_t>> result;
	std::string prefix = HandshakeWorkDir::identityPrefix(instanceDir);
	if (prefix.empty()) {
		return result;
	}
	// If the parent cannot be opened, the list is empty and the cleanup does nothing.
	DIR *dir = opendir(HandshakeWorkDir::workDirParent());
	if (dir == nullptr) {
		return result;
	}
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		pid_t pid = corePidInName(entry->d_name, prefix);
		if (pid != -1) {
			result.push_back(std::make_pair(std::string(entry->d_name), pid));
		}
	}
	closedir(dir);
	return result;
}

void
removeLeftover(const std::string &name) {
	std::string path = std::string(HandshakeWorkDir::workDirParent()) + "/" + name;
	// Catching here lets the callers' loops go on to the next directory after a failure.
	try {
		removeDirTree(path);
		P_INFO("Removed spawn work directory " << path << " left by an earlier core");
	} catch (const std::exception &e) {
		P_WARN("Cannot remove spawn work directory " << path << ": " << e.what());
	}
}

bool
processGone(pid_t pid) {
	// Signal 0 only tests for existence. A failure with EPERM means that the process exists under
	// another user, so only ESRCH counts as gone.
	return kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

HandshakeWorkDir::HandshakeWorkDir(const std::string &spawnDir,
	const std::string &instanceDir)
{
	(void) spawnDir;
	std::string parent = workDirParent();
	std::string namePrefix = namePrefixFor(instanceDir);
	std::string templateText = parent + "/" + namePrefix + RANDOM_PART;
	// mkdtemp() replaces the trailing X characters in place, so it needs a writable array.
	char buffer[TEMPLATE_BUFFER_SIZE];
	if (!buildTemplate(parent, namePrefix, buffer, sizeof(buffer))) {
		throw SystemException("Cannot create a temporary directory in the format of '"
			+ templateText + "'", ENAMETOOLONG);
	}
	if (mkdtemp(buffer) == nullptr) {
		// Saved before the message is built, which may change errno.
		int e = errno;
		throw SystemException("Cannot create a temporary directory in the format of '"
			+ templateText + "'", e);
	}
	path = buffer;
}

HandshakeWorkDir::~HandshakeWorkDir() {
	if (!path.empty()) {
		WorkDirRemover::removeNow(path);
	}
}

void
HandshakeWorkDir::finalize(uid_t uid, gid_t gid) {
	finalize(path, uid, gid);
}

void
HandshakeWorkDir::finalize(const std::string &path, uid_t uid, gid_t gid) {
	qel::this_thread::disable_syscall_interruption dsi;
	int ret;
	// Only an interrupted call is repeated; any other error ends the loop.
	do {
		ret = fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
	} while (ret == -1 && errno == EINTR);
}

std::string
HandshakeWorkDir::dontRemoveOnDestruction() {
	std::string result;
	// The swap leaves path empty, which the destructor reads as nothing to remove.
	result.swap(path);
	return result;
}

const char *
HandshakeWorkDir::workDirParent() {
	return CORVANE_SPAWN_WORK_DIR_PARENT;
}

void
HandshakeWorkDir::removeInBackground() {
	if (!path.empty()) {
		WorkDirRemover::removeLater(dontRemoveOnDestruction());
	}
}

bool
HandshakeWorkDir::buildTemplate(const std::string &parent, char *buffer, size_t size) {
	return buildTemplate(parent, NAME_PREFIX, buffer, size);
}

bool
HandshakeWorkDir::buildTemplate(const std::string &parent, const std::string &namePrefix,
	char *buffer, size_t size)
{
	std::string text = parent + "/" + namePrefix + RANDOM_PART;
	// The extra byte is for the NUL: with a size of 4096, a text of 4095 characters fits and one
	// of 4096 does not.
	if (text.size() + 1 > size) {
		return false;
	}
	memcpy(buffer, text.c_str(), text.size() + 1);
	return true;
}

std::string
HandshakeWorkDir::identityPrefix(const std::string &instanceDir) {
	if (instanceDir.empty()) {
		return std::string();
	}
	// A base name "corvane.a-B3" gives the tag "aB3"; without a full stop the whole base name is
	// filtered.
	std::string base = extractBaseName(instanceDir);
	size_t dot = base.rfind('.');
	std::string tag;
	for (size_t i = (dot == std::string::npos) ? 0 : dot + 1;
	     i < base.size() && tag.size() < MAX_INSTANCE_TAG_SIZE; i++)
	{
		char ch = base[i];
		if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
			tag.push_back(ch);
		}
	}
	return std::string(NAME_PREFIX) + "i" + tag + "-";
}

// Does not test whether corePid still runs, so call it only for a core known to have ended.
void
HandshakeWorkDir::removeLeftovers(const std::string &instanceDir, pid_t corePid) {
	for (const std::pair<std::string, pid_t> &entry: listInstanceWorkDirs(instanceDir)) {
		if (entry.second == corePid) {
			removeLeftover(entry.first);
		}
	}
}

void
HandshakeWorkDir::removeLeftoversOfGoneCores(const std::string &instanceDir) {
	for (const std::pair<std::string, pid_t> &entry: listInstanceWorkDirs(instanceDir)) {
		// A pid since reused by another process counts as running, so that directory is kept.
		if (entry.second != getpid() && processGone(entry.second)) {
			removeLeftover(entry.first);
		}
	}
}

} // namespace SpawningKit
