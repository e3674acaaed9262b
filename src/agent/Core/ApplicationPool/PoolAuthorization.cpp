// Whether an administrative caller may act on the pool, and the group that
// an API key names.
#include <unistd.h>

#include <Core/ApplicationPool/Pool.h>

namespace ApplicationPool2 {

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
Pool::findGroupByApiKey(const StaticString &key, bool lock) const {
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	// Every group's key is compared, whether or not an earlier one matched,
	// so that the time taken tells nothing about the keys.
	GroupPtr result;
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		const GroupPtr &group = it.getValue();
		bool match = group->getApiKey() == key;
		if (match && result == nullptr) {
			result = group;
		}
		it.next();
	}
	return result;
}

bool
Pool::authorizedForGroup(const Group *group, const AuthenticationOptions &options) {
	return group->authorizeByUid(options.uid) || group->authorizeByApiKey(options.apiKey);
}

} // namespace ApplicationPool2
