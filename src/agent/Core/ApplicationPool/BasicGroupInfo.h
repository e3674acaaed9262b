// ApplicationPool2::BasicGroupInfo: the part of a group that its processes
// and sessions may see. Lives inside the group, which fills it in when it is
// created; read under the pool lock (the name and key do not change after).
#ifndef _CORVANE_APPLICATION_POOL_BASIC_GROUP_INFO_H_
#define _CORVANE_APPLICATION_POOL_BASIC_GROUP_INFO_H_

#include <string>

#include <Shared/ApiKey.h>

namespace ApplicationPool2 {

class Context;
class Group;

struct BasicGroupInfo {
	Context *context;
	// The owning group; null for a process without one (tests).
	Group *group;
	// The group's app group name.
	std::string name;
	// Empty at construction.
	ApiKey apiKey;

	BasicGroupInfo()
		: context(nullptr),
		  group(nullptr)
		{ }
};

} // namespace ApplicationPool2

#endif
