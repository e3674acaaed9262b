/*
 * Settles which account and group an application's processes get, working in one of two modes.
 * Without root privileges prepareUserSwitching merely describes the agent's own effective
 * identity. As root it resolves the startup file, the default group name, the user and the group
 * id in that order, since the group choice depends on the other three. A failed choice travels on
 * as a null user or a gid of -1, and is turned into an exception at the end.
 */
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <Core/SpawningKit/UserSwitchingRules.h>
#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

using namespace std;

namespace {

typedef shared_ptr<OsUser> OsUserPtr;

OsUserPtr
findUserByName(const StaticString &name) {
	OsUserPtr user = make_shared<OsUser>();
	return lookupSystemUserByName(name, *user) ? user : OsUserPtr();
}

OsUserPtr
findUserByUid(uid_t uid) {
	OsUserPtr user = make_shared<OsUser>();
	return lookupSystemUserByUid(uid, *user) ? user : OsUserPtr();
}

string
determineStartupFile(const AppPoolOptions &options,
	const WrapperRegistry::Registry &registry)
{
	// With no application type the application root itself stands in for the startup file, so the
	// directory's owner and group are the ones looked at.
	if (options.appType.empty()) {
		return absolutizePath(options.appRoot);
	}
	// A relative startup file is resolved against the absolute root: "app.js" under "/srv/shop"
	// gives "/srv/shop/app.js".
	return absolutizePath(options.getStartupFile(registry),
		absolutizePath(options.appRoot));
}

struct stat
lstatStartupFile(const string &startupFile) {
	struct stat buf;
	if (lstat(startupFile.c_str(), &buf) == -1) {
		// Saved first, because building the message allocates memory and could change errno.
		int e = errno;
		throw SystemException("Cannot lstat(\"" + startupFile + "\")", e);
	}
	return buf;
}

string
determineDefaultGroupName(const AppPoolOptions &options) {
	if (!options.defaultGroup.empty()) {
		return options.defaultGroup.toString();
	}
	// Reached only without a configured default group; then the default user must exist, even if
	// the application names another user.
	OsUserPtr defaultUser = findUserByName(options.defaultUser);
	if (defaultUser == nullptr) {
		throw RuntimeException("Cannot get user database entry for username '"
			+ options.defaultUser + "'");
	}
	OsGroup group;
	if (!lookupSystemGroupByGid(defaultUser->pwd.pw_gid, group)) {
		throw RuntimeException(string("Cannot get group database entry for ")
			+ "the default group belonging to username '"
			+ options.defaultUser + "'");
	}
	return group.grp.gr_name;
}

OsUserPtr
determineUser(const AppPoolOptions &options, const string &startupFile) {
	OsUserPtr user;
	if (options.userSwitching) {
		if (!options.user.empty()) {
			user = findUserByName(options.user);
		} else {
			user = findUserByUid(lstatStartupFile(startupFile).st_uid);
		}
	}
	// One test covers three cases: switching is off, the account was not found, or it has uid 0.
	if (user == nullptr || user->pwd.pw_uid == 0) {
		user = findUserByName(options.defaultUser);
	}
	return user;
}

// -1 when the text is not a number of at most 32 bits.
long long
parseGroupNumber(const string &text) {
	// Ten digits cannot overflow strtoull, so the range check below sees the true value:
	// 4294967296 passes here and is rejected there.
	if (!looksLikePositiveNumber(text) || text.size() > 10) {
		return -1;
	}
	unsigned long long value = strtoull(text.c_str(), nullptr, 10);
	return value > 0xFFFFFFFFull ? -1 : (long long) value;
}

long long
determineGroupId(const AppPoolOptions &options, const string &startupFile,
	const OsUserPtr &user, const string &defaultGroupName)
{
	// Wider than gid_t, so that -1 for "none yet" cannot collide with a real id.
	long long gid = -1;
	OsGroup group;
	if (options.userSwitching) {
		if (options.group == "!STARTUP_FILE!") {
			gid_t fileGid = lstatStartupFile(startupFile).st_gid;
			if (lookupSystemGroupByGid(fileGid, group)) {
				gid = fileGid;
			}
		} else if (!options.group.empty()) {
			if (lookupSystemGroupByName(options.group, group)) {
				gid = group.grp.gr_gid;
			}
		} else if (user != nullptr) {
			// This user has already been through the fallback: for a startup file owned by root it
			// is the default user, whose primary group is taken.
			gid = user->pwd.pw_gid;
		}
	}
	if (gid == 0 || gid == -1) {
		if (lookupSystemGroupByName(defaultGroupName, group)) {
			gid = group.grp.gr_gid;
		} else {
			// A default group unknown to the database may still be a number: "1001" gives gid
			// 1001.
			gid = parseGroupNumber(defaultGroupName);
		}
	}
	return gid;
}

void
setUserEntry(UserSwitchingInfo &info, const OsUserPtr &user) {
	// Copies only the pointers to the texts, so the shared record must be kept alongside.
	info.userEntry = user->pwd;
	info.userEntryBuffer = user;
}

UserSwitchingInfo
describeOwnIdentity() {
	uid_t euid = geteuid();
	OsUserPtr user = findUserByUid(euid);
	if (user == nullptr) {
		throw RuntimeException("Cannot get user database entry for user "
			+ lookupSystemUsernameByUid(euid) + "; it looks like your system's "
			+ "user database is broken, please fix it.");
	}
	UserSwitchingInfo info;
	info.enabled = false;
	info.username = user->pwd.pw_name;
	info.groupname = lookupSystemGroupnameByGid(user->pwd.pw_gid, true);
	info.uid = euid;
	info.gid = getegid();
	setUserEntry(info, user);
	return info;
}

} // namespace

UserSwitchingInfo::UserSwitchingInfo()
	: enabled(false),
	  uid((uid_t) -1),
	  gid((gid_t) -1)
{
	memset(&userEntry, 0, sizeof(userEntry));
}

UserSwitchingInfo
prepareUserSwitching(const AppPoolOptions &options,
	const WrapperRegistry::Registry &registry)
{
	if (geteuid() != 0) {
		return describeOwnIdentity();
	}

	string startupFile = determineStartupFile(options, registry);
	string defaultGroupName = determineDefaultGroupName(options);
	OsUserPtr user = determineUser(options, startupFile);
	long long gid = determineGroupId(options, startupFile, user, defaultGroupName);
	// Checked after determineGroupId, which accepts a null user.
	if (user == nullptr) {
		throw RuntimeException("Cannot determine a user to lower privilege to");
	}
	if (gid == -1) {
		throw RuntimeException("Cannot determine a group to lower privilege to");
	}

	UserSwitchingInfo info;
	info.enabled = true;
	info.username = user->pwd.pw_name;
	info.groupname = lookupSystemGroupnameByGid((gid_t) gid, true);
	info.uid = user->pwd.pw_uid;
	info.gid = (gid_t) gid;
	setUserEntry(info, user);
	return info;
}

} // namespace SpawningKit
