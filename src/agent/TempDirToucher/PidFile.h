// The temp-dir-toucher's pid file. It may lie in a directory other users
// write, and is written with raised privilege, so it is opened without
// following a symbolic link and must turn out to be a regular file owned by
// the agent's effective user before anything is written into it.
// Single-threaded.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_PID_FILE_H_
#define _CORVANE_TEMP_DIR_TOUCHER_PID_FILE_H_

#include <string>

namespace TempDirToucher {

// Writes the process id and a newline into `path` (created when missing)
// and gives it mode 0644. Exits with status 1 when the file cannot be
// opened or is not a regular file of our own; a failed chmod is reported
// and ignored.
void writePidFile(const std::string &path);

// Removes the pid file; a missing one is no failure.
void deletePidFile(const std::string &path);

} // namespace TempDirToucher

#endif
