// Changing into the application's root directory ("app_root"), after
// checking that every directory on the way there can be reached, so that a
// permission problem is reported with the directory that causes it.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_WORKING_DIRECTORY_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_WORKING_DIRECTORY_H_

#include <string>
#include <vector>

#include "SpawnEnvSetupper/Context.h"

namespace SpawnEnvSetupper {

// The directories from the top down to the absolute `path`: /srv/apps/blog
// gives /srv, /srv/apps, /srv/apps/blog; "/" gives "/". A relative path is
// a broken invariant (the core makes "app_root" absolute).
std::vector<std::string> inferAllParentDirectories(const std::string &path);

// stat()s each directory on the way to "app_root", changes into it and sets
// PWD. Failures are fatal, with HTML texts naming the process's real user
// and group.
void setCurrentWorkingDirectory(const Context &context);

} // namespace SpawnEnvSetupper

#endif
