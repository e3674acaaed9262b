// Turning the forked process into one of the application's user: looking the
// user and group up, handing the work directory over, the LVE jail, the
// groups and the user id with the user's environment variables.
//
// The before run calls them in this order (as root): lookupUserGroup,
// chownNewWorkDirFiles, finalizeWorkDir, enterLveJail, switchGroup,
// switchUser. Fatal problems follow the failure pattern of Records.h.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_USER_SWITCHING_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_USER_SWITCHING_H_

#include <string>
#include <sys/types.h>
#include <json/json.h>

#include <SystemTools/UserDatabase.h>
#include "SpawnEnvSetupper/Context.h"

namespace SpawnEnvSetupper {

// "user" is present and the effective user is root.
bool canSwitchUser(const Json::Value &args);

// The application's uid, gid and user database entry from "user" and
// "group". `*userInfo` points into `userStorage`, or is null when the user
// was given by a number that has no entry (with a warning).
void lookupUserGroup(const Context &context, uid_t *uid, OsUser &userStorage,
	struct passwd **userInfo, gid_t *gid);

// The uid that "user" names (by name or number); false when it names none.
bool resolveUserId(const Json::Value &args, uid_t *uid);

// Gives the files the before run wrote so far to uid:gid, without following
// links, ignoring failures.
void chownNewWorkDirFiles(const Context &context, uid_t uid, gid_t gid);
// Gives the work directory itself to uid:gid; a failure is ignored.
void finalizeWorkDir(const Context &context, uid_t uid, gid_t gid);

// Puts the process into the user's LVE jail when the LVE library is there.
// A user without database entry cannot be jailed: fatal, never unjailed.
void enterLveJail(const Context &context, uid_t uid, const struct passwd *userInfo);

// The supplementary groups (the user's, or exactly [gid] without an entry),
// then the group id.
void switchGroup(const Context &context, uid_t uid, const struct passwd *userInfo,
	gid_t gid);
// The user id, then USER, LOGNAME, SHELL and HOME from the entry (removed
// without one).
void switchUser(const Context &context, uid_t uid, const struct passwd *userInfo);

// The login shell of the real user, "/bin/sh" (with a warning) without entry.
std::string lookupCurrentUserShell();

// Sets the soft and hard RLIMIT_NOFILE to "file_descriptor_ulimit" when given;
// true when a limit was set. A failure only prints a message.
bool setUlimits(const Json::Value &args);

} // namespace SpawnEnvSetupper

#endif
