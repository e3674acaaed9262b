/*
 * Finds the user's entry first, then sets groups, uid and environment in that order, exiting at
 * the first failure, so a return from switchToUser means that the uid and groups were set. The
 * process is changed in place, and the program started afterwards inherits the result.
 */
#include "ExecHelper/UserSwitching.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/UserDatabase.h>

namespace ExecHelper {

namespace {

// Room for the user's groups; a user in more groups is an error.
const int MAX_GROUPS = 1024;

const char MSG_NAME_LOOKUP_WARNING[] =
	"Warning: error looking up system user database entry for user '%s': %s (errno=%d)\n";
const char MSG_LOOKUP_ERROR[] =
	"ERROR: Cannot lookup up system user database entry for user '%s': %s (errno=%d)\n";
const char MSG_NO_SUCH_USER[] =
	"ERROR: Cannot lookup up system user database entry for user '%s': user does not exist\n";
const char MSG_GETGROUPLIST_FAILED[] = "ERROR: getgrouplist(%s, %d) failed: %s (errno=%d)\n";
const char MSG_SETGROUPS_FAILED[] = "ERROR: setgroups(%d, ...) failed: %s (errno=%d)\n";
const char MSG_SETGID_FAILED[] = "ERROR: setgid(%d) failed: %s (errno=%d)\n";
const char MSG_SETUID_FAILED[] = "setuid(%d) failed: %s (errno=%d)\n";

// 0 when a lookup found nothing, else the lookup's errno.
typedef int LookupError;

// Separates the two ways to fail: false with `error` 0 means no such entry, false with another
// value means the lookup itself threw.
template<typename Lookup>
bool
lookUp(const Lookup &lookup, LookupError &error) {
	try {
		error = 0;
		return lookup();
	} catch (const SystemException &e) {
		error = e.code();
		return false;
	}
}

// Fills `result` or exits with status 1.
void
lookUpUser(const char *name, OsUser &result) {
	LookupError error;
	if (lookUp([&] { return lookupSystemUserByName(name, result); }, error)) {
		return;
	}
	// A name wins over a uid: `1001` is tried as a uid only after no user of that name was found.
	if (looksLikePositiveNumber(name)) {
		fprintf(stderr, MSG_NAME_LOOKUP_WARNING, name, strerror(error), error);
		uid_t uid = (uid_t) stringToULL(name);
		// This overwrites `error`, so the final message reports the uid lookup's outcome.
		if (lookUp([&] { return lookupSystemUserByUid(uid, result); }, error)) {
			return;
		}
	}
	if (error != 0) {
		fprintf(stderr, MSG_LOOKUP_ERROR, name, strerror(error), error);
	} else {
		fprintf(stderr, MSG_NO_SUCH_USER, name);
	}
	exit(1);
}

[[noreturn]] void
failWithErrno(const char *format, long long value) {
	// Saved before fprintf and strerror, which may change errno.
	int e = errno;
	fprintf(stderr, format, (int) value, strerror(e), e);
	exit(1);
}

void
setGroups(const struct passwd &pwd) {
	gid_t groups[MAX_GROUPS];
	int ngroups = MAX_GROUPS;
	// Cleared so that a failure that sets no errno is not reported with a stale one.
	errno = 0;
	if (getgrouplist(pwd.pw_name, pwd.pw_gid, groups, &ngroups) == -1) {
		int e = errno;
		fprintf(stderr, MSG_GETGROUPLIST_FAILED, pwd.pw_name, (int) pwd.pw_gid,
			strerror(e), e);
		exit(1);
	}
	// Both group calls need the privileges that setuid gives up, so they must precede it.
	if (setgroups(ngroups, groups) == -1) {
		failWithErrno(MSG_SETGROUPS_FAILED, ngroups);
	}
	if (setgid(pwd.pw_gid) == -1) {
		failWithErrno(MSG_SETGID_FAILED, pwd.pw_gid);
	}
}

} // anonymous namespace

void
switchToUser(const char *user) {
	OsUser entry;
	lookUpUser(user, entry);
	const struct passwd &pwd = entry.pwd;

	setGroups(pwd);
	if (setuid(pwd.pw_uid) == -1) {
		failWithErrno(MSG_SETUID_FAILED, pwd.pw_uid);
	}
	// The flag 1 replaces values inherited from the caller.
	setenv("USER", pwd.pw_name, 1);
	setenv("LOGNAME", pwd.pw_name, 1);
	setenv("SHELL", pwd.pw_shell, 1);
	setenv("HOME", pwd.pw_dir, 1);
}

} // namespace ExecHelper
