// The instance registry directory as a whole (the watchdog's
// "instance_registry_dir"): the instance directories of the watchdogs that
// use it, and the symbolic link "current", whose target is the name of the
// instance directory of the watchdog that completed its start last (for
// example "corvane.AbCdEfG"), so that commands can name the running
// instance as <registry>/current/agents.s/core_api.
//
// Watchdogs that share a registry serialise their changes to it (creating
// an instance directory and locking it, removing stale ones, replacing or
// removing the link) with an exclusive flock on the registry directory
// itself. An instance directory whose lock file no process holds is stale:
// its watchdog is gone (killed, or crashed). Main thread, or the clean-up
// process.
#ifndef _CORVANE_WATCHDOG_INSTANCE_REGISTRY_H_
#define _CORVANE_WATCHDOG_INSTANCE_REGISTRY_H_

#include <string>

namespace Watchdog {

extern const char CURRENT_INSTANCE_LINK[];

// Holds the registry's flock while it lives. Without a readable registry
// directory nothing is held (the changes then go unserialised).
class RegistryLock {
public:
	explicit RegistryLock(const std::string &registryDir);
	~RegistryLock();
	RegistryLock(const RegistryLock &) = delete;
	RegistryLock &operator=(const RegistryLock &) = delete;

private:
	int fd;
};

// Removes every stale directory named <prefix>.<7 characters> in the
// registry that belongs to the effective user, logging one notice line for
// each. Entries that are not real directories (the "current" link among
// them) are left alone, and so is a directory that is neither locked nor
// has a lock file or properties. Never throws: a failure is logged.
// REQUIRES: the caller holds a RegistryLock.
void removeStaleInstanceDirs(const std::string &registryDir, const std::string &prefix);

// Points "current" at `instanceDir` (a directory inside the registry):
// a link made under a temporary name, then renamed over the old one.
// Throws FileSystemException.
void publishCurrentInstance(const std::string &instanceDir);

// Removes "current" when it still points at `instanceDir`. Never throws.
void withdrawCurrentInstance(const std::string &instanceDir);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_INSTANCE_REGISTRY_H_ */
