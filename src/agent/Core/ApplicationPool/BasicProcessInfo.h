// ApplicationPool2::BasicProcessInfo: the part of a process that its
// sessions see: identity and group. Lives inside the process; `pid` and the
// gupid do not change after construction, `stickySessionId` is set once
// when the group attaches the process.
#ifndef _CORVANE_APPLICATION_POOL_BASIC_PROCESS_INFO_H_
#define _CORVANE_APPLICATION_POOL_BASIC_PROCESS_INFO_H_

#include <sys/types.h>

#include <Core/ApplicationPool/BasicGroupInfo.h>
#include <StaticString.h>

namespace ApplicationPool2 {

class Process;

struct BasicProcessInfo {
	// The longest gupid a process can hold.
	static const unsigned int GUPID_MAX_SIZE = 20;

	Process *process;
	const BasicGroupInfo *groupInfo;
	pid_t pid;
	// 0 until the group attaches the process.
	unsigned int stickySessionId;
	// Not NUL-terminated; `gupidSize` characters are used.
	char gupid[GUPID_MAX_SIZE];
	unsigned int gupidSize;

	BasicProcessInfo(Process *_process, const BasicGroupInfo *_groupInfo)
		: process(_process),
		  groupInfo(_groupInfo),
		  pid(-1),
		  stickySessionId(0),
		  gupidSize(0)
		{ }

	StaticString getGupid() const {
		return StaticString(gupid, gupidSize);
	}
};

} // namespace ApplicationPool2

#endif
