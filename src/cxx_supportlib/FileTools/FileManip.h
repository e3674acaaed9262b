// File helpers used by every agent: classifying a path, creating a file with
// exact contents, mode and owner, reading whole files, reading a file out of a
// directory without following symbolic links, and creating and removing
// directory trees.
//
// The system usually runs as root, so none of these lets a symbolic link
// planted in a path redirect what it writes, changes or removes (except where
// a function says it follows links). All are stateless and safe to call from
// any thread; failures are thrown as members of the exception family.
#ifndef _CORVANE_FILE_TOOLS_FILE_MANIP_H_
#define _CORVANE_FILE_TOOLS_FILE_MANIP_H_

#include <cstddef>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/types.h>
#include <boost/thread/mutex.hpp>

#include <StaticString.h>

class CachedFileStat;

// The all-ones id: no owner or no group is given.
const uid_t USER_NOT_GIVEN = (uid_t) -1;
const gid_t GROUP_NOT_GIVEN = (gid_t) -1;

enum FileType {
	FILE_TYPE_NONEXISTENT = 0,
	FILE_TYPE_REGULAR = 1,
	FILE_TYPE_DIRECTORY = 2,
	// Device, FIFO, socket.
	FILE_TYPE_OTHER = 3
};

// Deletes a file when it goes out of scope, unless committed.
class FileGuard {
public:
	explicit FileGuard(const StaticString &filename);
	~FileGuard();
	FileGuard(const FileGuard &) = delete;
	FileGuard &operator=(const FileGuard &) = delete;

	void commit() { committed = true; }

private:
	std::string filename;
	bool committed;
};

// The type of `filename`, following symbolic links (a dangling link is
// FILE_TYPE_NONEXISTENT). With `cstat`, the lookup goes through that cache
// (holding `cstatMutex` when given) with `throttleRate`. Throws
// FileSystemException "Cannot stat '<filename>'" for any error but ENOENT.
FileType getFileType(const StaticString &filename, CachedFileStat *cstat = nullptr,
	boost::mutex *cstatMutex = nullptr, unsigned int throttleRate = 0);
bool fileExists(const StaticString &filename, CachedFileStat *cstat = nullptr,
	boost::mutex *cstatMutex = nullptr, unsigned int throttleRate = 0);
bool dirExists(const StaticString &filename, CachedFileStat *cstat = nullptr,
	boost::mutex *cstatMutex = nullptr, unsigned int throttleRate = 0);

// Creates `filename` holding exactly `contents`, with mode `permissions`
// (whatever the umask) and, when given, `owner` and `group`; mode and owner
// are in place before the first byte is written. Never follows a symbolic
// link at `filename`.
// - Without `overwrite`, an existing entry is left as it is and the call
//   returns quietly.
// - With `overwrite`, the file is written under a temporary name in the same
//   directory and renamed into place, so the old content survives any failure.
// On failure nothing new is left behind and FileSystemException is thrown.
// `callerFile`/`callerLine` label the descriptor for descriptor logging.
void createFile(const std::string &filename, const StaticString &contents,
	mode_t permissions = 0644, uid_t owner = USER_NOT_GIVEN,
	gid_t group = GROUP_NOT_GIVEN, bool overwrite = true,
	const char *callerFile = nullptr, unsigned int callerLine = 0);

// The whole content of a trusted file (follows links, no size limit).
std::string unsafeReadFile(const std::string &filename);

// Reads at most `maxSize` bytes of the plain name `basename` inside the
// directory `dirfd`, refusing a symbolic link (ELOOP) and a file with more
// than one link (EMLINK), and never blocking on a FIFO. Returns the content and whether the end of the file was reached.
// Throws ArgumentException when `basename` contains a slash.
std::pair<std::string, bool> safeReadFile(int dirfd, const StaticString &basename,
	size_t maxSize);

// Opens `path` for reading as safeReadFile() opens its file and fills
// `info` from the open file. Throws FileSystemException "Cannot open
// '<path>' for reading" or "Cannot stat '<path>'". The caller closes the
// descriptor.
int openAndStatForSafeReading(const std::string &path, struct stat &info);

// The whole content of the regular file `path`, opened as above. Throws
// FileSystemException "Cannot open '<path>' for reading" when it cannot be
// opened, and with ": not a regular file" (EISDIR for a directory, EINVAL
// otherwise) for anything but a regular file.
std::string readRegularFile(const std::string &path);

// Creates `path` and every missing parent with the mode of `modeString`
// ("u=rwx,g=rx,o=rx" form) and, when given, owner and group. An existing
// `path` is left untouched. A component that appears concurrently is
// accepted only when it is a real directory; a symbolic link there fails.
void makeDirTree(const std::string &path, const StaticString &modeString = "u=rwx,g=,o=",
	uid_t owner = USER_NOT_GIVEN, gid_t group = GROUP_NOT_GIVEN);

// Removes the directory `path` and everything below it, in-process and
// without following symbolic links (a link is removed, never its target).
// Subdirectories that deny us access are opened up first. A missing path or
// a non-directory does nothing; when `path` is a symbolic link to a
// directory, only the link is removed.
// Throws RuntimeException "Cannot remove directory '<path>'" when something
// could not be removed.
void removeDirTree(const std::string &path);

#endif
