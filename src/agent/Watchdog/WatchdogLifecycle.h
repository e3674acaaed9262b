// The watchdog's life after its preparation: starting the agents, the
// start-up report, finalising the instance directory, waiting for one of
// the ends (the starter's "c" byte or end of file, a signal, a core that
// exited by itself, a failed watcher) and ending the agents, gracefully from
// a forked clean-up process or by force. Main thread (and the clean-up
// process, a fork of it).
#ifndef _CORVANE_WATCHDOG_WATCHDOG_LIFECYCLE_H_
#define _CORVANE_WATCHDOG_WATCHDOG_LIFECYCLE_H_

#include <exception>
#include <string>
#include <vector>
#include <sys/types.h>

#include <ConfigKit/ConfigKit.h>
#include "Watchdog/AgentWatcher.h"
#include "Watchdog/WorkingObjects.h"

namespace Watchdog {

struct LifeCycle {
	const ConfigKit::Store &config;
	WorkingObjectsPtr wo;
	std::vector<AgentWatcherPtr> watchers;
	// The effective user the watchdog was started as.
	uid_t startUid;
	// The memory of the argument strings the process was started with
	// (measured before the start-up's own title changed it), which the
	// clean-up process overwrites with its title.
	char *argArea;
	size_t argAreaSize;
	// Read before the clean-up process is forked, so that it signals what
	// the files named while the watchdog ran.
	bool cleanupPidsPreRead = false;
	std::vector<pid_t> preReadCleanupPids;

	LifeCycle(const ConfigKit::Store &_config, const WorkingObjectsPtr &_wo, uid_t _startUid,
		char *_argArea, size_t _argAreaSize)
		: config(_config), wo(_wo), startUid(_startUid), argArea(_argArea),
		  argAreaSize(_argAreaSize)
		{ }
};

// The size of the argument strings that lie one after another from argv[0]
// (as the kernel lays them out), the ends of the strings included.
size_t measureArgArea(int argc, char *argv[]);

// From now on SIGHUP reopens the log files of the watchdog and the core,
// and SIGQUIT is passed on to the core (its state dump), both while the
// watchdog waits for its end, instead of ending the process.
void installOperatorSignalHandlers();

// Reports a failed start-up step: on the feedback channel when there is one,
// else in the log and on the starter's standard error.
void reportStartupError(const std::exception &e);
// Logs an error at crit level (with its backtrace when it has one) and
// repeats its message on the starter's standard error.
void logError(const std::exception &e);

// Start each agent / begin watching each; a failure is reported, every agent
// is ended and the process exits with status 1.
void startAgents(LifeCycle &lc);
void beginWatchingAgents(LifeCycle &lc);
// ["Agents information"] and the report on the feedback channel, then the
// report file.
void reportStartupResult(LifeCycle &lc);
// Exclusive lock on the instance directory's lock file, then
// "creation_finalized".
void finalizeInstanceDir(LifeCycle &lc);

// True for a graceful end, false for a forced one.
bool waitForStarterProcessOrWatchers(LifeCycle &lc);

void forceAllAgentsShutdown(LifeCycle &lc);
// Forks the clean-up process, which ends the agents and cleans up; the
// watchdog itself returns at once.
void cleanupAgentsInBackground(LifeCycle &lc);
// Removes the instance directory when still its owner, signals the clean-up
// pids and deletes the watchdog pid file; each at most once.
void cleanup(LifeCycle &lc);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_WATCHDOG_LIFECYCLE_H_ */
