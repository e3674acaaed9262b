// Whether a path is likely safe for root to execute or trust: no component
// of it, nor the path itself, can be changed by anyone but root.
//
// Advisory only: it collects human-readable reasons and never changes
// anything. Thread-safe; keeps no state.
#ifndef _CORVANE_FILE_TOOLS_PATH_SECURITY_CHECK_H_
#define _CORVANE_FILE_TOOLS_PATH_SECURITY_CHECK_H_

#include <string>
#include <vector>

#include <StaticString.h>

// Tests `path` (made absolute against the current directory) and each of its
// parents below "/". Every level is tested so that all reasons are collected.
// `errors` receives one line per insecure component, `checkErrors` one line
// per component that could not be examined (which does not count against the
// path). Returns true when no reason against the path was found.
//
// A component that is a symbolic link fails unless root owns the link, and
// the file it points to, and every directory above that file, are then
// judged like any other component (each reason is listed once).
bool isPathProbablySecureForRootUse(const StaticString &path,
	std::vector<std::string> &errors, std::vector<std::string> &checkErrors);

#endif
