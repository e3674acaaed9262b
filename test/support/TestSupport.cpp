/*
 * Gives tests scratch directories, whole-file reads and writes, and a view of the process's open
 * descriptors. TempDir makes its directory on construction and deletes the tree on destruction;
 * TmpdirInside redirects TMPDIR, which the TempDir constructor reads, so directories made
 * meanwhile nest inside the parent. The descriptor helpers build on openDescriptors(), which lists
 * /proc/self/fd afresh on each call, and descriptorsChangedSince() repeats that through
 * waitUntil(). Setup failures throw std::runtime_error, while cleanup carries on past errors.
 */
#include "TestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

namespace TestSupport {

std::string agentBinary() {
	return CORVANE_AGENT_BINARY;
}

std::string sourceRoot() {
	return CORVANE_SOURCE_ROOT;
}

TempDir::TempDir() {
	const char *base = getenv("TMPDIR");
	std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp")
		+ "/corvane-test.XXXXXX";
	// mkdtemp() replaces the X's in place, so templ holds the real path afterwards.
	if (mkdtemp(&templ[0]) == nullptr) {
		throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
	}
	dir = templ;
}

// Returns 0 even when remove() fails, because any other value would stop the nftw() walk and leave
// the rest behind.
static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
	remove(path);
	return 0;
}

TempDir::~TempDir() {
	// Tests may leave read-only or unreadable entries behind; make them
	// removable first.
	std::string command = "chmod -R u+rwx '" + dir + "' 2>/dev/null";
	if (system(command.c_str()) == -1) {
		// Removal below does what it can.
	}
	// FTW_DEPTH visits a directory after its contents, when it can be empty; FTW_PHYS removes
	// symbolic links themselves instead of walking into their targets.
	nftw(dir.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string &name) const {
	return dir + "/" + name;
}

TmpdirInside::TmpdirInside(const TempDir &parent) {
	const char *value = getenv("TMPDIR");
	// Keeps an unset TMPDIR apart from an empty one, so the destructor restores either exactly.
	hadOld = value != nullptr;
	if (hadOld) {
		old = value;
	}
	setenv("TMPDIR", parent.path().c_str(), 1);
}

TmpdirInside::~TmpdirInside() {
	if (hadOld) {
		setenv("TMPDIR", old.c_str(), 1);
	} else {
		unsetenv("TMPDIR");
	}
}

void writeFile(const std::string &path, const std::string &content) {
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << content;
	if (!out) {
		throw std::runtime_error("cannot write " + path);
	}
}

std::string readFile(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		throw std::runtime_error("cannot read " + path);
	}
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

std::map<int, std::string> openDescriptors() {
	std::map<int, std::string> result;
	DIR *dir = opendir("/proc/self/fd");
	if (dir == nullptr) {
		throw std::runtime_error(std::string("opendir /proc/self/fd: ") + strerror(errno));
	}
	while (struct dirent *entry = readdir(dir)) {
		if (entry->d_name[0] == '.') {
			continue;
		}
		int fd = atoi(entry->d_name);
		if (fd == dirfd(dir)) {
			continue;
		}
		char target[4096];
		std::string link = std::string("/proc/self/fd/") + entry->d_name;
		ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
		if (len > 0) {
			result[fd] = std::string(target, len);
		} else if (errno != ENOENT) {
			// Still listed, so that the counts include it.
			result[fd] = "?";
		}
		// ENOENT: another thread closed it while this one listed.
	}
	closedir(dir);
	return result;
}

namespace {

std::string describeDescriptors(const std::map<int, std::string> &descriptors) {
	std::string result;
	for (const auto &entry: descriptors) {
		result += (result.empty() ? "" : ", ") + std::to_string(entry.first) + " -> "
			+ entry.second;
	}
	return result;
}

} // anonymous namespace

std::string descriptorsChangedSince(const std::map<int, std::string> &atStart,
	unsigned int msec)
{
	std::map<int, std::string> now;
	if (waitUntil([&]() {
		now = openDescriptors();
		// Compares only the number: closing 5 and opening 7 counts as unchanged.
		return now.size() == atStart.size();
	}, msec)) {
		return std::string();
	}
	return "at the start " + describeDescriptors(atStart) + "; now " + describeDescriptors(now);
}

unsigned int openDescriptorCount() {
	return openDescriptors().size();
}

unsigned int descriptorsInto(const std::string &dirPath) {
	// The slash keeps /tmp/a from matching /tmp/ab/x.
	std::string prefix = dirPath + "/";
	unsigned int count = 0;
	for (const auto &entry: openDescriptors()) {
		if (entry.second.compare(0, prefix.size(), prefix) == 0) {
			count++;
		}
	}
	return count;
}

std::string httpDate(time_t t) {
	char buf[64];
	struct tm tm;
	gmtime_r(&t, &tm);
	strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
	return buf;
}

bool waitUntil(const std::function<bool()> &condition, unsigned int msec) {
	// Counts only the sleeps, not the time condition() takes. With msec 25 it checks at 0, 10 and
	// 20, then a last time after 30; with 0 it checks once.
	for (unsigned int waited = 0; waited < msec; waited += 10) {
		if (condition()) {
			return true;
		}
		usleep(10000);
	}
	return condition();
}

} // namespace TestSupport
