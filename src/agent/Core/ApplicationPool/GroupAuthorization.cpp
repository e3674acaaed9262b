// Whether an administrative caller may act on one group: by the uid its
// processes run as, or by the group's API key.
#include <Core/ApplicationPool/Group.h>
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
		SpawningKit::UserSwitchingInfo info = SpawningKit::prepareUserSwitching(
			options, getWrapperRegistry());
		return info.uid == uid;
	} catch (const qel::tracable_exception &e) {
		// Denying is the safe answer; one broken group must not make the
		// pool's own authorisation fail.
		P_WARN("Cannot determine the user of group " << getName()
			<< " for authorization: " << e.what());
		return false;
	}
}

bool
Group::authorizeByApiKey(const ApiKey &key) const {
	return key.isSuper() || (!key.isEmpty() && key == getApiKey());
}

} // namespace ApplicationPool2
