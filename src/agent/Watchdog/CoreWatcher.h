// The watcher of the core agent ("CorvaneAgent core"). The core takes its
// whole configuration from its feedback channel: one scalar message holding
// the core's configuration as styled JSON (buildCoreStartupConfig), answered
// by ["initialized"] once it serves.
#ifndef _CORVANE_WATCHDOG_CORE_WATCHER_H_
#define _CORVANE_WATCHDOG_CORE_WATCHER_H_

#include <string>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include "Watchdog/AgentWatcher.h"
#include "Watchdog/WatchdogSchema.h"

namespace Watchdog {

class CoreWatcher: public AgentWatcher {
public:
	// `exeFilename` is the agent executable (the resource locator's
	// "CorvaneAgent"); the watcher runs it with "core".
	CoreWatcher(const WorkingObjectsPtr &workingObjects, const Schema &schema,
		const ConfigKit::Store &config, const std::string &exeFilename);

	std::string name() const override;
	// "core_address" (the first controller address) and "core_password".
	void reportAgentStartupResult(Json::Value &report) override;

protected:
	std::string getExeFilename() const override;
	void execProgram() const override;
	void sendStartupArguments(pid_t pid, FileDescriptor &fd) override;
	bool processStartupInfo(pid_t pid, FileDescriptor &fd,
		const std::vector<std::string> &args) override;
	// The spawn work directories that the core had in flight.
	void cleanUpAfter(pid_t agentPid) override;

private:
	const Schema &schema;
	const ConfigKit::Store &config;
	std::string exeFilename;
};

// The core's effective configuration as the watchdog hands it over: the
// watchdog's values renamed for the core, the working objects' extra keys,
// addresses, accounts, pid file and fd-passing password, without a "-"
// secure-headers password. Throws ArgumentException
// "Invalid initial configuration: ..." when the core's schema refuses it.
Json::Value buildCoreStartupConfig(const Schema &schema, const ConfigKit::Store &config,
	const WorkingObjects &workingObjects);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_CORE_WATCHER_H_ */
