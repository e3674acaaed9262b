// Live configuration change of the core, across its threads. Every
// component is first prepared on its own thread; only when none reported
// an error may the caller commit, which swaps every prepared configuration
// in, again on each component's thread. Each phase ends by calling the
// caller's callback on a new "Core config callback thread".
//
// Changes are serialised: a prepare that arrives while an earlier change
// request still exists waits in a FIFO and starts when that request is
// freed, so that its new store is built from the committed configuration
// (two overlapping changes each starting from the old configuration would
// otherwise let the later commit drop the earlier change).
//
// Lock order: the core's configMutex, then the pool context's
// agent-configuration mutex.
#ifndef _CORVANE_CORE_CONFIG_CHANGE_H_
#define _CORVANE_CORE_CONFIG_CHANGE_H_

#include <memory>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Context.h>
#include <ServerKit/Context.h>
#include "Core/ApiServer/ApiServer.h"
#include "Core/Controller/ControllerConfigChange.h"
#include "Core/Telemetry/TelemetryCollector.h"
#include "Shared/SecurityUpdateChecker.h"

namespace Core {

struct ConfigChangeRequest;

typedef boost::function<void (const std::vector<ConfigKit::Error> &errors,
	ConfigChangeRequest *req)> PrepareConfigChangeCallback;
typedef boost::function<void (ConfigChangeRequest *req)> CommitConfigChangeCallback;

// One change, owned by the caller from create to free.
struct ConfigChangeRequest {
	Json::Value updates;
	PrepareConfigChangeCallback prepareCallback;
	CommitConfigChangeCallback commitCallback;
	// Steps of the current phase not yet completed; 0 between phases.
	boost::uint32_t counter;
	std::vector<ConfigKit::Error> errors;
	// After the prepare the proposed configuration, after the commit the
	// previous one.
	std::unique_ptr<ConfigKit::Store> newStore;
	LoggingKit::ConfigChangeRequest forLoggingKit;
	SecurityUpdateChecker::ConfigChangeRequest forSecurityUpdateChecker;
	TelemetryCollector::ConfigChangeRequest forTelemetryCollector;
	// One entry per controller thread, null until its prepare step ran.
	std::vector<ServerKit::ConfigChangeRequest *> forControllerServerKits;
	std::vector<ControllerConfigChangeRequest *> forControllers;
	// Null until the API server's prepare step ran (or without an API server).
	ServerKit::ConfigChangeRequest *forApiServerKit = nullptr;
	ApiServer::ConfigChangeRequest *forApiServer = nullptr;

	ConfigChangeRequest();
	~ConfigChangeRequest();
	ConfigChangeRequest(const ConfigChangeRequest &) = delete;
	ConfigChangeRequest &operator=(const ConfigChangeRequest &) = delete;
};

ConfigChangeRequest *createConfigChangeRequest();
// Also starts the next waiting change, if any. Null is ignored.
void freeConfigChangeRequest(ConfigChangeRequest *req);

// Phase 1; returns at once. The callback receives the de-duplicated errors
// (empty on success) with the core's key names.
void asyncPrepareConfigChange(const Json::Value &updates, ConfigChangeRequest *req,
	const PrepareConfigChangeCallback &callback);
// Phase 2, only after a prepare of `req` without errors; returns at once.
void asyncCommitConfigChange(ConfigChangeRequest *req,
	const CommitConfigChangeCallback &callback);

// The inspection of the core's configuration (user, default and effective
// value of each key, secrets filtered), under configMutex.
Json::Value inspectConfig();

// The updates as the change log lines show them: the value of every
// secret-flagged key of the core's schema is "[FILTERED]".
Json::Value filterSecretUpdates(const Json::Value &updates);

} // namespace Core

#endif
