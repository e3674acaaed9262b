// The watchdog's working objects after the process preparation: default
// account, instance directory with its pid and password files, the core's
// addresses and accounts, the agent watchers, and the hook runner. Each step
// throws on failure (the life cycle reports it). Main thread, in the order
// of the life cycle.
#ifndef _CORVANE_WATCHDOG_WATCHDOG_INITIALIZATION_H_
#define _CORVANE_WATCHDOG_WATCHDOG_INITIALIZATION_H_

#include <string>
#include <vector>
#include <sys/types.h>

#include <ConfigKit/ConfigKit.h>
#include "Watchdog/AgentWatcher.h"
#include "Watchdog/InstanceDirToucher.h"
#include "Watchdog/WatchdogSchema.h"
#include "Watchdog/WorkingObjects.h"

namespace Watchdog {

// Throws NonExistentUserException "Default user '<name>' does not exist"
// or NonExistentGroupException "Default group '<name>' does not exist".
void lookupDefaultUidGid(const ConfigKit::Store &config, uid_t &uid, gid_t &gid);

// Logs a warning when the watchdog runs as root and non-root users can
// change `path` or a directory above it.
void warnIfInstanceDirVulnerable(const std::string &path);

// Exclusive flock (waiting as long as needed) on the instance directory's
// lock file. Throws SystemException "Cannot obtain exclusive lock on the
// instance directory lock file".
void lockInstanceDir(WorkingObjects &wo);

// Removes the stale instance directories of the registry, creates this
// watchdog's instance directory (locked from the start) and its files and
// fills the working objects; `toucher` receives the new instance-directory
// toucher.
void initializeWorkingObjects(const ConfigKit::Store &config, WorkingObjects &wo,
	InstanceDirToucherPtr &toucher, uid_t startUid);

// Appends the core's watcher.
void initializeAgentWatchers(const Schema &schema, const ConfigKit::Store &config,
	const WorkingObjectsPtr &wo, std::vector<AgentWatcherPtr> &watchers);

// The watchdog API server's addresses and accounts. Its listen sockets,
// event loop and server come with the API server itself; until then the
// watchdog opens no API socket.
void initializeApiServer(const ConfigKit::Store &config, WorkingObjects &wo);

// chmod "u=rw,g=rw,o=rw", retried on EINTR; other failures are ignored.
void makeFileWorldReadableAndWritable(const std::string &path);

// Runs the hook "hook_<name>" with the configuration minus its secret keys.
// Throws RuntimeException "Hook script <name> failed".
void runHookScriptAndThrowOnError(const ConfigKit::Store &config, const std::string &name);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_WATCHDOG_INITIALIZATION_H_ */
