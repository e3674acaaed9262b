// Whether an administrative caller may act on a group or on the pool: by
// the caller's uid or by an API key.
#include <unistd.h>

#include <Core/ApplicationPool/Pool.h>
#include <Core/SpawningKit/UserSwitchingRules.h>
#include <LoggingKit/Logging.h>

namespace ApplicationPool2 {

bool
Group::authorizeByUid(uid_t uid) const {
	if (uid == 0) {
		return true;
	}
	try {
		return SpawningKit::prepareUserSwitching(options, getWrapperRegistry()).uid == uid;
	} catch (const std::exception &e) {
		// No user to compare with: no rights by uid.
		P_WARN("Cannot determine the user of group " << getName() << ": " << e.what());
		return false;
	}
}

bool
Group::authorizeByApiKey(const ApiKey &key) const {
	// The empty key is no credential, whatever a group holds.
	return key.isSuper() || (!key.isEmpty() && key == getApiKey());
}

bool
Pool::authorizeByUid(uid_t uid, bool lock) const {
	if (uid == 0 || uid == geteuid()) {
		return true;
	}
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		if (it.getValue()->authorizeByUid(uid)) {
			return true;
		}
		it.next();
	}
	return false;
}

bool
Pool::authorizeByApiKey(const ApiKey &key, bool lock) const {
	return key.isSuper() || findGroupByApiKey(key.toStaticString(), lock) != nullptr;
}

GroupPtr
Pool::findGroupByApiKey(StaticString key, bool lock) const {
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	// Every key is compared, so the time taken tells nothing about which
	// group (if any) holds it.
	GroupPtr result;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		if (it.getValue()->getApiKey() == key && result == nullptr) {
			result = it.getValue();
		}
		it.next();
	}
	return result;
}

} // namespace ApplicationPool2
