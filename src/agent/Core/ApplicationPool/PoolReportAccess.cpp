// Which callers the state reports serve, and which groups they show them.
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>

namespace ApplicationPool2 {

// REQUIRES: the pool lock is held (or, for a crash dump, not needed).
bool
Pool::reportAuthorized(const AuthenticationOptions &options) const {
	return authorizeByUid(options.uid, false) || authorizeByApiKey(options.apiKey, false);
}

void
Pool::requireReportAuthorization(const AuthenticationOptions &options) const {
	if (!reportAuthorized(options)) {
		throw SecurityException("Operation unauthorized");
	}
}

bool
Pool::reportsGroup(const Group &group, const AuthenticationOptions &options) {
	return group.authorizeByUid(options.uid) || group.authorizeByApiKey(options.apiKey);
}

} // namespace ApplicationPool2
