/*
 * Looks up OS users and groups by name or id, and finds the current user's home directory. The
 * four lookups share one retry loop, which fills a caller-supplied result object whose buffer
 * holds the strings that the entry points to. They separate a missing entry (false) from a failed
 * lookup (SystemException). The name helpers build on them and turn both outcomes into a printable
 * id.
 */
#include <SystemTools/UserDatabase.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <Exceptions.h>
#include <qel/interruption.h>
#include <qel/tracable_exception.h>

namespace {

const size_t MIN_BUFFER_SIZE = 131072;
// An entry needing more than this is treated as a database error, not grown
// into without bound.
const size_t MAX_BUFFER_SIZE = 64 * 1024 * 1024;

const char USER_ERROR_PREFIX[] = "Error looking up OS user account ";
const char GROUP_ERROR_PREFIX[] = "Error looking up OS group account ";
const char HOME_DIR_ERROR_PREFIX[] = "Cannot determine the home directory for user ";

// sysconf returns -1 when it has no suggestion. The minimum is cast to long so that the comparison
// is signed; as an unsigned value, -1 would look huge and be returned as the size.
size_t
initialBufferSize() {
	long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
	if (suggested > (long) MIN_BUFFER_SIZE) {
		return suggested;
	} else {
		return MIN_BUFFER_SIZE;
	}
}

// What the C library reports when the entry simply does not exist, besides
// returning 0 with a null result.
bool
meansNotFound(int code) {
	return code == ENOENT || code == ESRCH || code == EBADF || code == EPERM;
}

// Runs the re-entrant lookup `fn(key, &entry, buffer, size, &found)` into
// `holder`'s buffer, retrying on EINTR/EAGAIN and growing the buffer on
// ERANGE. Returns whether an entry was found; throws with `errorMessage` on a
// real error.
template<typename Key, typename Entry>
bool
performLookup(int (*fn)(Key, Entry *, char *, size_t, Entry **), Key key,
	Entry &entry, OsUserOrGroup &holder, const std::string &errorMessage)
{
	// Leaves only by return or throw. From the 131072-byte minimum, nine doublings reach the 64
	// MiB limit; a further ERANGE then throws.
	while (true) {
		Entry *found = nullptr;
		int code;
		do {
			code = fn(key, &entry, holder.buffer.data, holder.buffer.size, &found);
		} while (code == EINTR || code == EAGAIN);

		if (code == 0) {
			return found != nullptr;
		} else if (meansNotFound(code)) {
			return false;
		} else if (code == ERANGE && holder.buffer.size < MAX_BUFFER_SIZE) {
			// The old contents are dropped, so the lookup has to run again: pointers in the entry
			// count only after a call that found something.
			holder.buffer = DynamicBuffer(holder.buffer.size * 2);
		} else {
			throw SystemException(errorMessage, code);
		}
	}
}

std::string
formatId(const char *format, unsigned int id) {
	char buf[512];
	snprintf(buf, sizeof(buf), format, (int) id);
	return buf;
}

} // anonymous namespace


OsUserOrGroup::OsUserOrGroup()
	: buffer(initialBufferSize())
	{ }

OsUserOrGroup::~OsUserOrGroup() { }

// Zeroed so that the name and directory pointers are null before a lookup fills them. After that
// they point into this object's buffer and are valid only as long as it is.
OsUser::OsUser() {
	memset(&pwd, 0, sizeof(pwd));
}

OsGroup::OsGroup() {
	memset(&grp, 0, sizeof(grp));
}

bool
lookupSystemUserByName(const StaticString &name, OsUser &result) {
	TRACE_POINT();
	// The C function needs a NUL-terminated key, and this copy has to live until the lookup
	// returns.
	std::string ntName = name.toString();
	return performLookup(getpwnam_r, ntName.c_str(), result.pwd, result,
		USER_ERROR_PREFIX + ntName);
}

bool
lookupSystemUserByUid(uid_t uid, OsUser &result) {
	TRACE_POINT();
	return performLookup(getpwuid_r, uid, result.pwd, result,
		USER_ERROR_PREFIX + std::to_string(uid));
}

bool
lookupSystemGroupByName(const StaticString &name, OsGroup &result) {
	TRACE_POINT();
	std::string ntName = name.toString();
	return performLookup(getgrnam_r, ntName.c_str(), result.grp, result,
		GROUP_ERROR_PREFIX + ntName);
}

bool
lookupSystemGroupByGid(gid_t gid, OsGroup &result) {
	TRACE_POINT();
	return performLookup(getgrgid_r, gid, result.grp, result,
		GROUP_ERROR_PREFIX + std::to_string(gid));
}

// Does not pass on a SystemException from the lookup, which lets getHomeDir() call it while
// composing its own errors. A failed lookup, a missing account and an empty name all end in the
// number, such as "UID 1000", or "1000" with bareNumberFallback.
std::string
lookupSystemUsernameByUid(uid_t uid, bool bareNumberFallback) {
	OsUser user;
	bool found;
	try {
		found = lookupSystemUserByUid(uid, user);
	} catch (const SystemException &) {
		found = false;
	}
	if (found && user.pwd.pw_name != nullptr && user.pwd.pw_name[0] != '\0') {
		// Copied into the returned string before `user` and its buffer are destroyed.
		return user.pwd.pw_name;
	}
	return formatId(bareNumberFallback ? "%d" : "UID %d", uid);
}

std::string
lookupSystemGroupnameByGid(gid_t gid, bool bareNumberFallback) {
	OsGroup group;
	bool found;
	try {
		found = lookupSystemGroupByGid(gid, group);
	} catch (const SystemException &) {
		found = false;
	}
	if (found && group.grp.gr_name != nullptr && group.grp.gr_name[0] != '\0') {
		return group.grp.gr_name;
	}
	return formatId(bareNumberFallback ? "%d" : "GID %d", gid);
}

// A non-empty HOME wins, and the user database is not consulted. Otherwise the entry of the real
// uid decides, and a failed lookup, a missing account and an empty directory each throw with their
// own message.
std::string
getHomeDir() {
	const char *home = getenv("HOME");
	if (home != nullptr && *home != '\0') {
		return home;
	}

	uid_t uid = getuid();
	OsUser user;
	bool found;
	try {
		found = lookupSystemUserByUid(uid, user);
	} catch (const SystemException &e) {
		// Keeps the error code of the first failure. The name is looked up anew here and becomes
		// "UID n" if that fails as well.
		throw SystemException(HOME_DIR_ERROR_PREFIX + lookupSystemUsernameByUid(uid)
			+ ": error looking up OS user account", e.code());
	}

	if (!found) {
		throw RuntimeException(HOME_DIR_ERROR_PREFIX + lookupSystemUsernameByUid(uid)
			+ ": OS user account does not exist");
	} else if (user.pwd.pw_dir == nullptr || user.pwd.pw_dir[0] == '\0') {
		throw RuntimeException(HOME_DIR_ERROR_PREFIX + lookupSystemUsernameByUid(uid)
			+ ": OS user account has no home directory defined");
	} else {
		return user.pwd.pw_dir;
	}
}
