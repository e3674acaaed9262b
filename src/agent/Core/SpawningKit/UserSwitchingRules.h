// SpawningKit::prepareUserSwitching: the rules that decide as which
// operating-system user and group the processes of an application run.
//
// The function keeps no state and caches nothing: every call reads the user
// and group databases and the startup file's ownership again, so a new
// owner counts at the next call. Any thread, concurrently with itself; it
// blocks for the database lookups, which may be slow with a remote user
// database.
#ifndef _CORVANE_SPAWNING_KIT_USER_SWITCHING_RULES_H_
#define _CORVANE_SPAWNING_KIT_USER_SWITCHING_RULES_H_

#include <memory>
#include <string>
#include <sys/types.h>
#include <pwd.h>

#include <Core/ApplicationPool/Options.h>
#include <SystemTools/UserDatabase.h>
#include <WrapperRegistry/Registry.h>

namespace SpawningKit {

struct UserSwitchingInfo {
	// The agent runs as root: the process is started as this user and
	// group. Otherwise it keeps the agent's identity, which the rest
	// describes.
	bool enabled;
	std::string username;
	// The group database's name, or the gid in decimal when it has none.
	std::string groupname;
	uid_t uid;
	gid_t gid;
	// The chosen user's record; its texts point into `userEntryBuffer`,
	// which copies share.
	struct passwd userEntry;
	std::shared_ptr<const OsUser> userEntryBuffer;

	UserSwitchingInfo();
};

// The user and group for the application of `options`. As root:
// - with user switching off, the default user and default group;
// - with it on, "user", else the owner of the startup file (a symbolic
//   link's own owner), and "group" ("!STARTUP_FILE!": the startup file's
//   group), else that user's primary group;
// - a user with uid 0 becomes the default user, gid 0 the default group.
// A "user" or "group" that does not exist falls back to the defaults.
// Throws RuntimeException when the defaults cannot be resolved or no user or
// group remains, SystemException when the startup file cannot be lstat()ed
// or a database lookup fails (a failed lookup is not taken for a missing
// entry). Changes nothing and logs nothing.
UserSwitchingInfo prepareUserSwitching(const AppPoolOptions &options,
	const WrapperRegistry::Registry &registry);

} // namespace SpawningKit

#endif
