// Thread-safe lookups in the operating system's user and group databases.
//
// Each result object owns the buffer that its entry's strings point into, so
// no static C library storage is shared between threads. The strings stay
// valid while the object lives and until the next lookup into it. Any thread
// may look up at any time; one object is filled by one thread at a time.
#ifndef _CORVANE_SYSTEM_TOOLS_USER_DATABASE_H_
#define _CORVANE_SYSTEM_TOOLS_USER_DATABASE_H_

#include <string>
#include <sys/types.h>
#include <grp.h>
#include <pwd.h>

#include <StaticString.h>
#include <DataStructures/DynamicBuffer.h>

class OsUserOrGroup {
public:
	// Scratch space for the re-entrant lookups; grown when too small.
	DynamicBuffer buffer;

	OsUserOrGroup();
	virtual ~OsUserOrGroup();
};

class OsUser: public OsUserOrGroup {
public:
	struct passwd pwd;

	OsUser();
};

class OsGroup: public OsUserOrGroup {
public:
	struct group grp;

	OsGroup();
};

// Each returns true and fills `result` when the entry exists, false when it
// does not. A real database error throws SystemException ("Error looking up
// OS user account ..." / "Error looking up OS group account ...").
bool lookupSystemUserByName(const StaticString &name, OsUser &result);
bool lookupSystemUserByUid(uid_t uid, OsUser &result);
bool lookupSystemGroupByName(const StaticString &name, OsGroup &result);
bool lookupSystemGroupByGid(gid_t gid, OsGroup &result);

// The user's (group's) name, or when it cannot be found, the id as "UID %d"
// ("GID %d"), or bare "%d" with `bareNumberFallback`. Never throws for a
// failed lookup.
std::string lookupSystemUsernameByUid(uid_t uid, bool bareNumberFallback = false);
std::string lookupSystemGroupnameByGid(gid_t gid, bool bareNumberFallback = false);

// $HOME when set and not empty, else the home directory of the real user.
// Throws SystemException or RuntimeException when it cannot be determined.
std::string getHomeDir();

#endif
