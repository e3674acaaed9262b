// The per-process agent context of the watchdog and the core, created by
// initializeAgent() and reached through `context` (null before start-up,
// after shutdown, and in agents that do not use the common start-up).
// Written only on the main thread during start-up and shutdown.
#ifndef _CORVANE_AGENT_FUNDAMENTALS_CONTEXT_H_
#define _CORVANE_AGENT_FUNDAMENTALS_CONTEXT_H_

#include "Shared/Fundamentals/AbortHandler.h"

class ResourceLocator;

namespace Agent {
namespace Fundamentals {

struct Context {
	// Null when the configuration has no "corvane_root". Owned.
	ResourceLocator *resourceLocator;
	unsigned int randomSeed;
	int origArgc;
	// First the caller's argument vector; after start-up an owned copy.
	char **origArgv;
	// True when the configuration came from descriptor 3, the channel to
	// the process that started this one.
	bool feedbackFdAvailable;
	// The abort handler keeps a pointer to this member.
	AbortHandlerConfig abortHandlerConfig;

	Context(int argc, char *argv[])
		: resourceLocator(nullptr),
		  randomSeed(0),
		  origArgc(argc),
		  origArgv(argv),
		  feedbackFdAvailable(false)
		{ }
};

extern Context *context;

} // namespace Fundamentals
} // namespace Agent

#endif
