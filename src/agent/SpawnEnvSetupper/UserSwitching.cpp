/*
 * Works out the application's uid, gid and groups from args.json and moves the process over to
 * them. The lookups ask the system databases first and accept a numeric text as the id itself when
 * they find no entry; userInfo is then null, and the later steps have to cope with that. Handing
 * over files, entering the LVE jail and setting the groups come before switchUser(), because a
 * switch away from root gives up the privileges they need. Failed lookups and switches end the run
 * through fail(), while handing over files and setting the limit do not.
 */
#include "SpawnEnvSetupper/UserSwitching.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include "Core/SpawningKit/Lve.h"
#include "SpawnEnvSetupper/Records.h"

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

const char MSG_USER_NUMBER_WARNING[] =
	"Warning: error looking up system user database entry for user '%s': %s (errno=%d)\n";
const char MSG_GROUP_NUMBER_WARNING[] =
	"Warning: error looking up system group database entry for group '%s': %s (errno=%d)\n";
const char MSG_NO_CURRENT_USER[] =
	"Warning: cannot lookup system user database entry for UID %d: %s (errno=%d)\n";
const char MSG_ULIMIT_FAILED[] =
	"Error: unable to set file descriptor ulimit to %u: %s (errno=%d)";

// The first supplementary-group list size tried.
const int INITIAL_GROUP_LIST_SIZE = 1024;
// getgrouplist() is asked again with the size it reported, this many times.
const int GROUP_LIST_ATTEMPTS = 4;

// The largest number a "user" or "group" text may give: -1 means "unchanged"
// to the set*id() calls.
const unsigned long long MAX_ID = 0xfffffffeULL;

// A number from the user or group text; false when it is none or too large.
bool
parseId(const std::string &text, unsigned int *id) {
	// Ten digits are enough for any 32-bit id, and a number that short always fits the 64-bit
	// value below.
	if (!looksLikePositiveNumber(text) || text.size() > 10) {
		return false;
	}
	unsigned long long value = stringToULL(text);
	// 4294967294 is the last number accepted; 4294967295 would turn into -1 as an id and is
	// refused.
	if (value > MAX_ID) {
		return false;
	}
	*id = (unsigned int) value;
	return true;
}

// Looks `name` up; found: true. Not found: false with the lookup's errno (0
// when the database simply has no such entry).
template<typename Entry, typename Lookup>
bool
lookUp(const std::string &name, Entry &entry, Lookup lookup, int *savedErrno) {
	*savedErrno = 0;
	try {
		return lookup(name, entry);
	} catch (const SystemException &e) {
		*savedErrno = e.code();
		return false;
	}
}

std::string
lookupFailureSummary(const char *prefix, const std::string &name, int e) {
	// The prefix ends in an open quote that both endings close, as in "... for user 'bob': entry
	// not found".
	return prefix + name + (e != 0 ? "': " + errnoSuffix(e) : "': entry not found");
}

void
lookupUser(const Context &context, uid_t *uid, OsUser &userStorage,
	struct passwd **userInfo)
{
	std::string name = context.args["user"].asString();
	int e;
	unsigned int number;
	// The name is tried first, so a user whose name consists of digits wins over the uid of that
	// number. userInfo points into userStorage, so the caller has to keep the storage alive as
	// long as it uses the pointer.
	if (lookUp(name, userStorage, lookupSystemUserByName, &e)) {
		*uid = userStorage.pwd.pw_uid;
		*userInfo = &userStorage.pwd;
	} else if (parseId(name, &number)) {
		fprintf(stderr, MSG_USER_NUMBER_WARNING, name.c_str(), strerror(e), e);
		*uid = number;
		*userInfo = nullptr;
	} else {
		fail(context, OPERATING_SYSTEM_ERROR, lookupFailureSummary(
			"Cannot lookup system user database entry for user '", name, e));
	}
}

void
lookupGroup(const Context &context, gid_t *gid) {
	std::string name = context.args["group"].asString();
	OsGroup group;
	int e;
	unsigned int number;
	// Name before number, as for the user. There is no fallback to the user's primary group: a
	// group that is neither found nor numeric ends the run.
	if (lookUp(name, group, lookupSystemGroupByName, &e)) {
		*gid = group.grp.gr_gid;
	} else if (parseId(name, &number)) {
		fprintf(stderr, MSG_GROUP_NUMBER_WARNING, name.c_str(), strerror(e), e);
		*gid = number;
	} else {
		fail(context, OPERATING_SYSTEM_ERROR, lookupFailureSummary(
			"Cannot lookup up system group database entry for group '", name, e));
	}
}

// The user's groups with `gid` as the primary one, asking again with the
// size getgrouplist() reports when 1024 is not enough.
std::vector<gid_t>
userGroups(const Context &context, const struct passwd *userInfo, gid_t gid) {
	std::vector<gid_t> groups(INITIAL_GROUP_LIST_SIZE);
	for (int attempt = 0; attempt < GROUP_LIST_ATTEMPTS; attempt++) {
		int count = (int) groups.size();
		// count goes in as the room in the list and comes back as the number of groups, so on
		// success the list is cut to the real size.
		if (getgrouplist(userInfo->pw_name, gid, groups.data(), &count) != -1) {
			groups.resize(count);
			return groups;
		}
		// Grows to at least double, so each retry has more room: from 1024, a reported 1500 gives
		// 2048 and a reported 3000 gives 3000.
		groups.resize(std::max<int>(count, groups.size() * 2));
	}
	// ENOBUFS stands in when errno is zero, so that the message does not end in a text for
	// success.
	int e = errno != 0 ? errno : ENOBUFS;
	fail(context, OPERATING_SYSTEM_ERROR, "getgrouplist(" + std::string(userInfo->pw_name)
		+ ", " + std::to_string(gid) + ") failed: " + errnoSuffix(e));
}

void
chownAt(int dirFd, const char *name, uid_t uid, gid_t gid) {
	// A descriptor of -1 is skipped. With AT_SYMLINK_NOFOLLOW a symbolic link changes owner itself
	// and its target stays untouched.
	if (dirFd != -1) {
		// Failures are ignored: the file may not have been written.
		(void) fchownat(dirFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
	}
}

void
setOrUnset(const char *name, const char *value) {
	// Null removes the variable, so that the application does not inherit the value of the core's
	// user.
	if (value != nullptr) {
		setenv(name, value, 1);
	} else {
		unsetenv(name);
	}
}

} // anonymous namespace

bool
canSwitchUser(const Json::Value &args) {
	// Both are needed: without "user" there is nobody to switch to, and without effective uid 0
	// the switch is not permitted.
	return args.isMember("user") && geteuid() == 0;
}

void
lookupUserGroup(const Context &context, uid_t *uid, OsUser &userStorage,
	struct passwd **userInfo, gid_t *gid)
{
	// fail() does not return, so both ids are set whenever this function comes back.
	lookupUser(context, uid, userStorage, userInfo);
	lookupGroup(context, gid);
}

bool
resolveUserId(const Json::Value &args, uid_t *uid) {
	std::string name = args["user"].asString();
	OsUser user;
	int e;
	unsigned int number;
	// Same order as in lookupUser(), but quiet: an unknown user gives false and leaves *uid unset,
	// and the caller decides what follows. Read *uid only after true.
	if (args.isMember("user") && lookUp(name, user, lookupSystemUserByName, &e)) {
		*uid = user.pwd.pw_uid;
		return true;
	} else if (parseId(name, &number)) {
		*uid = number;
		return true;
	}
	return false;
}

void
chownNewWorkDirFiles(const Context &context, uid_t uid, gid_t gid) {
	const WorkDirHandles &dirs = context.dirs;
	// Has to run before switchUser(), while the process may still give files away. The names are
	// those that the step records and dumps have written up to this point, so a new record made
	// before the switch needs its own line here.
	chownAt(dirs.stepDir(SUBPROCESS_BEFORE_FIRST_EXEC), "state", uid, gid);
	chownAt(dirs.stepDir(SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL), "state", uid, gid);
	chownAt(dirs.envDumpDir, "envvars", uid, gid);
	chownAt(dirs.envDumpDir, "user_info", uid, gid);
	chownAt(dirs.envDumpDir, "ulimits", uid, gid);
}

void
finalizeWorkDir(const Context &context, uid_t uid, gid_t gid) {
	if (context.dirs.workDir != -1) {
		// As the core's handover: a failure is not reported.
		(void) fchown(context.dirs.workDir, uid, gid);
	}
}

void
enterLveJail(const Context &context, uid_t uid, const struct passwd *userInfo) {
	std::string error;
	adhoc_lve::LibLve &lve = adhoc_lve::LveInitSignleton::getInstance(&error);
	// A library that fails to initialize ends the run, unlike a system without LVE, which is
	// handled below.
	if (lve.is_error()) {
		std::string summary = "Failed to initialize LVE library";
		if (!lve.error().empty()) {
			summary += ": " + lve.error();
		}
		fail(context, INTERNAL_ERROR, summary);
	}
	// Without LVE the run goes on unjailed. The database entry is required only past this point,
	// so a user given as a bare number still works on such systems.
	if (!lve.is_lve_available()) {
		return;
	}
	if (userInfo == nullptr) {
		fail(context, INTERNAL_ERROR, "enterLve() failed: no user database entry for uid "
			+ std::to_string(uid));
	}
	if (lve.jail(userInfo, error) < 0) {
		fail(context, INTERNAL_ERROR, "enterLve() failed: " + error);
	}
}

void
switchGroup(const Context &context, uid_t uid, const struct passwd *userInfo, gid_t gid) {
	(void) uid;
	std::vector<gid_t> groups;
	if (userInfo != nullptr) {
		groups = userGroups(context, userInfo, gid);
	} else {
		// Never keep the core's groups for a user we know nothing about.
		groups.push_back(gid);
	}
	// setgroups() replaces the whole list inherited from the core's user. It and setgid() need
	// root's privileges, so both have to come before setuid().
	if (setgroups(groups.size(), groups.data()) == -1) {
		int e = errno;
		fail(context, OPERATING_SYSTEM_ERROR, "setgroups(" + std::to_string(groups.size())
			+ ", ...) failed: " + errnoSuffix(e));
	}
	if (setgid(gid) == -1) {
		int e = errno;
		fail(context, OPERATING_SYSTEM_ERROR, "setgid(" + std::to_string(gid)
			+ ") failed: " + errnoSuffix(e));
	}
}

void
switchUser(const Context &context, uid_t uid, const struct passwd *userInfo) {
	// Called as root, setuid() sets the real, effective and saved uid together, so a switch to
	// another user cannot be undone by this process or the application.
	if (setuid(uid) == -1) {
		int e = errno;
		fail(context, OPERATING_SYSTEM_ERROR, "setuid(" + std::to_string(uid)
			+ ") failed: " + errnoSuffix(e));
	}
	// Changed only after the switch has succeeded. Without a database entry the four are removed,
	// since root's HOME or SHELL would be wrong for the new user.
	setOrUnset("USER", userInfo ? userInfo->pw_name : nullptr);
	setOrUnset("LOGNAME", userInfo ? userInfo->pw_name : nullptr);
	setOrUnset("SHELL", userInfo ? userInfo->pw_shell : nullptr);
	setOrUnset("HOME", userInfo ? userInfo->pw_dir : nullptr);
}

std::string
lookupCurrentUserShell() {
	OsUser user;
	int e = 0;
	bool found;
	try {
		// When there is simply no entry, e stays 0; only an exception brings an errno. Both cases
		// warn and fall back to /bin/sh.
		found = lookupSystemUserByUid(getuid(), user);
	} catch (const SystemException &ex) {
		found = false;
		e = ex.code();
	}
	if (!found) {
		fprintf(stderr, MSG_NO_CURRENT_USER, (int) getuid(), strerror(e), e);
		return "/bin/sh";
	}
	// The text is copied into the returned string before the local entry goes away.
	return user.pwd.pw_shell;
}

bool
setUlimits(const Json::Value &args) {
	if (!args.isMember("file_descriptor_ulimit")) {
		return false;
	}
	unsigned int limit = args["file_descriptor_ulimit"].asUInt();
	struct rlimit value;
	// Soft and hard limit get the same value. Raising the hard limit needs privileges, so this
	// belongs before the user switch, and the application inherits the result.
	value.rlim_cur = limit;
	value.rlim_max = limit;
	int result;
	do {
		result = setrlimit(RLIMIT_NOFILE, &value);
	} while (result == -1 && errno == EINTR);
	if (result == -1) {
		int e = errno;
		fprintf(stderr, MSG_ULIMIT_FAILED, limit, strerror(e), e);
		// False stands for "not asked for" as well as "failed", so the caller repeats the ulimit
		// dump only after a real change.
		return false;
	}
	return true;
}

} // namespace SpawnEnvSetupper
