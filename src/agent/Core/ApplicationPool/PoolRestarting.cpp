// Restarting groups on an administrator's request: one by name, or every
// group of an application root that the caller may restart.
#include <vector>

#include <Core/ApplicationPool/Pool.h>
#include <Exceptions.h>

namespace ApplicationPool2 {

using namespace std;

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
	// Chosen first: a restart hands its capacity on, which may add groups.
	vector<GroupPtr> chosen;
	StringKeyTable<GroupPtr>::Iterator it(groups);
	while (*it != nullptr) {
		const GroupPtr &group = it.getValue();
		if (group->options.appRoot == appRoot && authorizedForGroup(group.get(), options)) {
			chosen.push_back(group);
		}
		it.next();
	}
	for (const GroupPtr &group: chosen) {
		group->restart(group->options, options.method);
	}
	return chosen.size();
}

} // namespace ApplicationPool2
