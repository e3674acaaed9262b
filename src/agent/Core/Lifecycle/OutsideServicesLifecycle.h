// The core's steps for its two outside-service components: creating and
// starting the security update checker and the telemetry collector from the
// core's configuration, stopping the collector on a thread of its own
// during a graceful shutdown, and the collector's final report at clean-up.
// The core keeps the objects and its shutdown counter; these functions hold
// what is particular to the two components. Called on the core's main
// thread unless said otherwise.
#ifndef _CORVANE_AGENT_CORE_OUTSIDE_SERVICES_LIFECYCLE_H_
#define _CORVANE_AGENT_CORE_OUTSIDE_SERVICES_LIFECYCLE_H_

#include <memory>
#include <string>
#include <vector>
#include <boost/function.hpp>
#include <json/json.h>
#include <ResourceLocator.h>
#include <Core/Config/Schema.h>
#include <Core/Telemetry/TelemetryCollector.h>
#include <Shared/SecurityUpdateChecker.h>

namespace Core {

// "integration_mode", then " " + "standalone_engine" when that is set, then
// " quillow" when "server_software" contains "Quillow".
std::string buildServerIdentifier(const Json::Value &coreEffectiveValues);

// Creates the checker from the core's effective values (with its server
// identifier), gives it `resourceLocator`, initialises and starts it.
std::unique_ptr<SecurityUpdateChecker> startSecurityUpdateChecker(const Schema &coreSchema,
	const Json::Value &coreEffectiveValues, const ResourceLocator *resourceLocator);

// Creates the collector from the core's effective values, hands it the
// controllers (in thread order), initialises and starts it. The caller
// adds the collector's share to its shutdown counter.
std::unique_ptr<TelemetryCollector> startTelemetryCollector(const Schema &coreSchema,
	const Json::Value &coreEffectiveValues,
	const std::vector<TelemetryCounterSource *> &controllers);

// Starts the detached thread "Telemetry collector shutdown" (512 KiB
// stack), which stops the collector and then calls `finished` (the core's
// shutdown-finished step). The collector must live until `finished` ran.
void asyncShutdownTelemetryCollector(TelemetryCollector *collector,
	const boost::function<void ()> &finished);

// The final report of clean-up, after the controllers' loops have stopped:
// one cycle marked final, when the collector exists and
// "telemetry_collector_disabled" is false. Returns whether it ran.
bool runFinalTelemetryCycle(TelemetryCollector *collector,
	const Json::Value &coreEffectiveValues);

} // namespace Core

#endif
