// Path manipulation: absolute and normalised forms of paths (text only),
// fully resolved paths, one level of symbolic-link resolution, and the
// directory and base-name parts of a path. Free functions without state,
// callable from any thread.
#ifndef _CORVANE_FILE_TOOLS_PATH_MANIP_H_
#define _CORVANE_FILE_TOOLS_PATH_MANIP_H_

#include <string>
#include <StaticString.h>

// `path` with every symbolic link, "." and ".." resolved (realpath).
// Throws FileSystemException "Cannot resolve the path '...'".
std::string canonicalizePath(const std::string &path);

// An absolute path without "//", "." or ".." components and without a
// trailing slash; relative paths are taken relative to `workingDir`, or to the
// current directory when it is empty. Works on the text alone: symbolic links
// stay as they are and ".." never climbs above "/". Throws SystemException
// when the current directory is needed and cannot be read.
std::string absolutizePath(const StaticString &path,
	const StaticString &workingDir = StaticString());

// The target of `path` when it is a symbolic link (relative targets are put
// after the link's directory, without normalising), else `path` itself.
// Throws FileSystemException when the link cannot be read or is empty.
std::string resolveSymlink(const StaticString &path);

// The POSIX dirname and basename of `path`: "" gives ".", "/" gives "/",
// "a/b/" gives "a" and "b".
std::string extractDirName(const StaticString &path);
std::string extractBaseName(const StaticString &path);
// Same as extractDirName() without copying: a view into `path`, or onto a
// static "." or "/".
StaticString extractDirNameStatic(const StaticString &path);

#endif /* _CORVANE_FILE_TOOLS_PATH_MANIP_H_ */
