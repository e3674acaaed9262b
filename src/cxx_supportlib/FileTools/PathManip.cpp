/*
 * Converts paths between relative, absolute and resolved forms and splits off their last part.
 * Making a path absolute is text work on a vector of components, which a relative path first fills
 * from its working directory. Resolving links asks the filesystem and turns errno into exceptions.
 * A relative link target is joined to the directory part found by the scanning function at the
 * end, which returns a view instead of a copy.
 */
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>
#include <Exceptions.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <libgen.h>
#include <unistd.h>

namespace {

const unsigned int PATH_BUFFER_SIZE = 4096;

// Splits an absolute directory, without its leading "/", into components.
void
splitDirectory(const std::string &absoluteDir, std::vector<std::string> &components) {
	split(StaticString(absoluteDir).substr(1), '/', components);
}

void
currentDirectoryComponents(std::vector<std::string> &components) {
	char buffer[PATH_BUFFER_SIZE];
	if (getcwd(buffer, sizeof(buffer)) == nullptr) {
		int e = errno;
		throw SystemException("Unable to query current working directory", e);
	}
	splitDirectory(buffer, components);
}

} // namespace


std::string
canonicalizePath(const std::string &path) {
	// Given a null buffer, realpath() allocates the result itself, hence the free() after copying.
	char *resolved = realpath(path.c_str(), nullptr);
	if (resolved == nullptr) {
		int e = errno;
		throw FileSystemException("Cannot resolve the path '" + path + "'", e, path);
	}
	std::string result(resolved);
	free(resolved);
	return result;
}

std::string
absolutizePath(const StaticString &path, const StaticString &workingDir) {
	std::vector<std::string> components;
	if (!startsWith(path, "/")) {
		if (!workingDir.empty()) {
			// A relative workingDir is first resolved against the current directory, since this
			// call passes none of its own; the recursion therefore goes one level deep.
			splitDirectory(absolutizePath(workingDir), components);
		} else {
			currentDirectoryComponents(components);
		}
	}

	const char *pos = path.data();
	const char *end = path.data() + path.size();
	while (pos < end && *pos == '/') {
		pos++;
	}
	while (pos < end) {
		const char *slash = (const char *) memchr(pos, '/', end - pos);
		const char *componentEnd = (slash == nullptr) ? end : slash;
		StaticString component(pos, componentEnd - pos);
		// For "/a/../../b", "a" is added and removed, the second ".." finds nothing to remove, and
		// the result is "/b".
		if (component == "..") {
			if (!components.empty()) {
				components.pop_back();
			}
		} else if (component != ".") {
			components.push_back(component.toString());
		}

		pos = componentEnd;
		while (pos < end && *pos == '/') {
			pos++;
		}
	}

	if (components.empty()) {
		return "/";
	}
	std::string result;
	std::vector<std::string>::const_iterator it;
	for (it = components.begin(); it != components.end(); it++) {
		result.append("/");
		result.append(*it);
	}
	return result;
}

std::string
resolveSymlink(const StaticString &path) {
	std::string pathCopy = path.toString();
	char buffer[PATH_BUFFER_SIZE];
	ssize_t size = readlink(pathCopy.c_str(), buffer, sizeof(buffer) - 1);
	if (size == -1) {
		int e = errno;
		// EINVAL is how readlink() reports an existing path that is not a symbolic link.
		if (e == EINVAL) {
			return pathCopy;
		}
		throw FileSystemException("Cannot resolve possible symlink '" + pathCopy + "'",
			e, pathCopy);
	} else if (size == 0) {
		throw FileSystemException("The file '" + pathCopy
			+ "' is a symlink, and it refers to an empty filename. This is not allowed.",
			ENOENT, pathCopy);
	}

	// readlink() writes no terminating null, so the length must come from its return value.
	std::string target(buffer, size);
	if (target[0] == '/') {
		return target;
	} else {
		return extractDirNameStatic(path) + "/" + target;
	}
}

std::string
extractDirName(const StaticString &path) {
	// dirname() may modify its argument and return a pointer into it, so it gets a private copy
	// that lives until the result string is built.
	std::string copy = path.toString();
	return dirname(&copy[0]);
}

std::string
extractBaseName(const StaticString &path) {
	// The XPG basename of <libgen.h>, which may modify its argument.
	std::string copy = path.toString();
	return basename(&copy[0]);
}

// Scans backwards in three steps: over trailing slashes, over the last component, then over the
// slashes before it. For "/a//b/" this stops at "a" and returns the first two characters, "/a".
StaticString
extractDirNameStatic(const StaticString &path) {
	if (path.empty()) {
		return ".";
	}

	const char *data = path.data();
	const char *end = data + path.size() - 1;
	while (end >= data && *end == '/') {
		end--;
	}
	if (end < data) {
		return "/";
	}

	while (end >= data && *end != '/') {
		end--;
	}
	if (end < data) {
		return (data[0] == '/') ? "/" : ".";
	}

	while (end >= data && *end == '/') {
		end--;
	}
	if (end < data) {
		return "/";
	}
	return StaticString(data, end - data + 1);
}
