#include <FileTools/PathSecurityCheck.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <SystemTools/UserDatabase.h>

namespace {

const char NOT_SECURE[] = " is not secure: it can be modified by ";

// lstat() or stat(), repeated while EAGAIN; on failure records why the
// component was skipped and returns false.
bool
statComponent(const std::string &path, bool followSymlink, struct stat &buf,
	std::vector<std::string> &checkErrors)
{
	int ret;
	do {
		ret = followSymlink ? stat(path.c_str(), &buf) : lstat(path.c_str(), &buf);
	} while (ret == -1 && errno == EAGAIN);
	if (ret == -1) {
		int e = errno;
		checkErrors.push_back("Security check skipped on " + path
			+ ": stat() failed: " + strerror(e) + " (errno="
			+ std::to_string(e) + ")");
		return false;
	}
	return true;
}

bool isSinglePathProbablySecureForRootUse(const std::string &path,
	std::vector<std::string> &errors, std::vector<std::string> &checkErrors);
bool areTargetParentsSecure(const std::string &link, std::vector<std::string> &errors,
	std::vector<std::string> &checkErrors);

bool
isStatusSecure(const std::string &path, const struct stat &buf,
	std::vector<std::string> &errors)
{
	if (buf.st_uid != 0) {
		errors.push_back(path + NOT_SECURE + "user "
			+ lookupSystemUsernameByUid(buf.st_uid));
		return false;
	}
	// A root-owned sticky directory (such as /tmp) lets nobody replace
	// another's entries.
	if (buf.st_mode & S_ISVTX) {
		return true;
	}
	if (buf.st_mode & S_IWGRP) {
		errors.push_back(path + NOT_SECURE + "group "
			+ lookupSystemGroupnameByGid(buf.st_gid));
		return false;
	}
	if (buf.st_mode & S_IWOTH) {
		errors.push_back(path + NOT_SECURE + "anybody");
		return false;
	}
	return true;
}

bool
isSinglePathProbablySecureForRootUse(const std::string &path,
	std::vector<std::string> &errors, std::vector<std::string> &checkErrors)
{
	struct stat buf;
	if (!statComponent(path, false, buf, checkErrors)) {
		return true;
	}
	if (S_ISLNK(buf.st_mode)) {
		// Whoever owns the link can point it elsewhere; its own mode bits
		// mean nothing, so the target is judged in its place.
		if (buf.st_uid != 0) {
			return isStatusSecure(path, buf, errors);
		}
		if (!statComponent(path, true, buf, checkErrors)) {
			return true;
		}
		bool secure = isStatusSecure(path, buf, errors);
		return areTargetParentsSecure(path, errors, checkErrors) && secure;
	}
	return isStatusSecure(path, buf, errors);
}

// Whoever may change a directory above a link's target can replace the
// target, so those directories are judged as well. The resolved path holds
// no links, so this does not recurse further.
bool
areTargetParentsSecure(const std::string &link, std::vector<std::string> &errors,
	std::vector<std::string> &checkErrors)
{
	std::string resolved;
	try {
		resolved = canonicalizePath(link);
	} catch (const FileSystemException &e) {
		checkErrors.push_back("Security check skipped on " + link + ": " + e.what());
		return true;
	}

	bool result = true;
	std::string current = extractDirName(resolved);
	while (current != "/") {
		if (!isSinglePathProbablySecureForRootUse(current, errors, checkErrors)) {
			result = false;
		}
		current = extractDirName(current);
	}
	return result;
}

// Drops the lines from `begin` on that already appeared earlier.
void
removeRepeatedLines(std::vector<std::string> &lines, size_t begin) {
	std::vector<std::string> unique(lines.begin(), lines.begin() + begin);
	for (size_t i = begin; i < lines.size(); i++) {
		if (std::find(unique.begin() + begin, unique.end(), lines[i]) == unique.end()) {
			unique.push_back(lines[i]);
		}
	}
	lines.swap(unique);
}

} // anonymous namespace


bool
isPathProbablySecureForRootUse(const StaticString &path,
	std::vector<std::string> &errors, std::vector<std::string> &checkErrors)
{
	std::string current = absolutizePath(path, StaticString());
	size_t firstError = errors.size(), firstCheckError = checkErrors.size();
	bool result = true;
	while (current != "/") {
		if (!isSinglePathProbablySecureForRootUse(current, errors, checkErrors)) {
			result = false;
		}
		current = extractDirName(current);
	}
	// A link's target may share directories with the path's own walk.
	removeRepeatedLines(errors, firstError);
	removeRepeatedLines(checkErrors, firstCheckError);
	return result;
}
