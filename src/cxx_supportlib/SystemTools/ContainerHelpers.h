// Container detection: a heuristic answer to "does this process run inside
// an operating-system container?", from marker files, the `container`
// environment variable and the state of process 1. The watchdog asks it to
// explain a failure to lower its own OOM score.
//
// Never throws: a marker that cannot be read decides nothing and the next
// rule is tried. Stateless; any thread.
#ifndef _CORVANE_SYSTEM_TOOLS_CONTAINER_HELPERS_H_
#define _CORVANE_SYSTEM_TOOLS_CONTAINER_HELPERS_H_

#include <string>
#include <sys/types.h>

// What the rules look at; tests build their own.
struct ContainerDetectionInput {
	// Prepended to every marker path ("/.dockerenv", "/proc/1/sched", ...);
	// empty for the real root.
	std::string rootDir;
	// Whether the environment variable `container` is set, and its value.
	bool containerVarSet;
	std::string containerVar;
	uid_t effectiveUid;

	ContainerDetectionInput()
		: containerVarSet(false),
		  effectiveUid(0)
		{ }

	// This process's own environment and effective user.
	static ContainerDetectionInput fromCurrentProcess();
};

bool autoDetectInContainer();
bool _linuxAutoDetectInContainer();
bool _linuxAutoDetectInContainer(const ContainerDetectionInput &input);

// Rule for the text of /proc/1/sched: false when its first line shows
// process 1 under its own id ("(1,"), true when under another id.
bool _schedShowsForeignPid1(const std::string &schedContent);

#endif
