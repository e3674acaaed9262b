// Restarting groups on an administrator's request: one by name, or every
// group of an application root that the caller may restart.
#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>

namespace ApplicationPool2 {

bool
Pool::restartGroupByName(const StaticString &name, const RestartOptions &options) {
	PoolLock l(syncher);
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		Group *group = it.getValue().get();
		if (group->getName() == name) {
			if (!authorizedForGroup(group, options)) {
				throw SecurityException("Operation unauthorized");
			}
			if (!group->restarting()) {
				group->restart(group->options, options.method);
			}
			return true;
		}
		it.next();
	}
	return false;
}

unsigned int
Pool::restartGroupsByAppRoot(const StaticString &appRoot, const RestartOptions &options) {
	PoolLock l(syncher);
	unsigned int result = 0;
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		Group *group = it.getValue().get();
		if (group->options.appRoot == appRoot && authorizedForGroup(group, options)) {
			group->restart(group->options, options.method);
			result++;
		}
		it.next();
	}
	return result;
}

} // namespace ApplicationPool2
