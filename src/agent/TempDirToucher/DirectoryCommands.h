// The two programs the temp-dir-toucher runs on its directory, each without
// a shell, so that no name found in the directory can become a command, an
// option or a path outside it:
//   touching: "/usr/bin/find . -exec /usr/bin/touch -c -h {} +" inside the
//     directory (creates nothing, does not follow symbolic links);
//   removing: "/bin/rm -rf -- <directory>".
// Both run as a forked child that closes every inherited descriptor above 2
// (the termination pipe among them); the caller waits for it.
// Single-threaded.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_DIRECTORY_COMMANDS_H_
#define _CORVANE_TEMP_DIR_TOUCHER_DIRECTORY_COMMANDS_H_

#include <string>

namespace TempDirToucher {

// Touches the directory and everything below it. When the run fails (as it
// does when entries vanish during the walk, which is normal in a temporary
// directory) the failure is printed and false returned. A failure to fork,
// to execute or to wait exits with status 1.
bool touchDirectory(const std::string &dir);

// Removes the directory with everything in it; a missing directory is no
// failure. Exits with status 1 when it fails.
void removeDirectory(const std::string &dir);

} // namespace TempDirToucher

#endif
