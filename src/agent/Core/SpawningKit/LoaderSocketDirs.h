// The private directories in which loaders listen when a spawn has no
// socket directory (no instance directory, as in single-application use):
// "<temp dir>/corvane-<kind>.<random>/socket". A loader removes its own at
// a normal end; one that is killed cannot, so its parent, the core's reaper
// thread of the process, removes it when the process has ended.
//
// Removal is kept to what such a directory holds: the directory must be a
// real directory owned by the application's user, only its "socket" (a
// socket) is unlinked, and the directory is removed only when it is then
// empty. Stateless; any thread; never throws.
#ifndef _CORVANE_SPAWNING_KIT_LOADER_SOCKET_DIRS_H_
#define _CORVANE_SPAWNING_KIT_LOADER_SOCKET_DIRS_H_

#include <string>
#include <vector>
#include <sys/types.h>

#include <Core/SpawningKit/Result.h>

namespace SpawningKit {

// The directories of the result's Unix sockets that are loader private
// directories (named as above).
std::vector<std::string> loaderSocketDirsOf(const Result &result);

// Removes `dir` as described above when it belongs to `uid`.
void removeLoaderSocketDir(const std::string &dir, uid_t uid);

} // namespace SpawningKit

#endif
