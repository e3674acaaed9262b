/*
 * Builds and starts the update checker and the telemetry collector from the core's effective
 * values, and handles the collector's end. Both are fully configured before initialize and start,
 * in that order, and are then handed to the caller as owner. Shutdown moves the collector's stop
 * to another thread, so the caller is not blocked by it.
 */
#include <Core/Lifecycle/OutsideServicesLifecycle.h>
#include <boost/bind/bind.hpp>
#include <qel/thread.h>

namespace Core {

using std::string;

static const unsigned int SHUTDOWN_THREAD_STACK_SIZE = 524288;

// For example, mode "standalone", engine "builtin" and a server software containing "Quillow" give
// "standalone builtin quillow". The search is case-sensitive.
string
buildServerIdentifier(const Json::Value &coreEffectiveValues) {
	string identifier = coreEffectiveValues["integration_mode"].asString();
	const Json::Value &engine = coreEffectiveValues["standalone_engine"];
	if (!engine.isNull()) {
		identifier += " " + engine.asString();
	}
	if (coreEffectiveValues["server_software"].asString().find("Quillow") != string::npos) {
		identifier += " quillow";
	}
	return identifier;
}

std::unique_ptr<SecurityUpdateChecker>
startSecurityUpdateChecker(const Schema &coreSchema, const Json::Value &coreEffectiveValues,
	const ResourceLocator *resourceLocator)
{
	const ConfigKit::Translator &translator = coreSchema.securityUpdateChecker.translator;
	// A copy, so the identifier does not end up in the caller's values. It is stored under the
	// core's name for the key, because the translator passed along maps core names to the
	// checker's.
	Json::Value config = coreEffectiveValues;
	config[translator.reverseTranslateOne(SecurityUpdateCheckerKeys::SERVER_IDENTIFIER)] =
		buildServerIdentifier(coreEffectiveValues);
	std::unique_ptr<SecurityUpdateChecker> checker(new SecurityUpdateChecker(
		coreSchema.securityUpdateChecker.schema, config, translator));
	checker->resourceLocator = resourceLocator;
	checker->initialize();
	checker->start();
	return checker;
}

std::unique_ptr<TelemetryCollector>
startTelemetryCollector(const Schema &coreSchema, const Json::Value &coreEffectiveValues,
	const std::vector<TelemetryCounterSource *> &controllers)
{
	std::unique_ptr<TelemetryCollector> collector(new TelemetryCollector(
		coreSchema.telemetryCollector.schema, coreEffectiveValues,
		coreSchema.telemetryCollector.translator));
	collector->controllers = controllers;
	collector->initialize();
	collector->start();
	return collector;
}

// `finished` runs on this new thread, not on the one that asked for the shutdown, and only after
// stop has returned.
static void
shutdownThreadMain(TelemetryCollector *collector, const boost::function<void ()> &finished) {
	collector->stop();
	finished();
}

// The bind copies `finished` but holds only a pointer to the collector.
void
asyncShutdownTelemetryCollector(TelemetryCollector *collector,
	const boost::function<void ()> &finished)
{
	// Never joined: destroying the thread object leaves the thread running.
	qel::thread thread(boost::bind(shutdownThreadMain, collector, finished),
		"Telemetry collector shutdown", SHUTDOWN_THREAD_STACK_SIZE);
}

bool
runFinalTelemetryCycle(TelemetryCollector *collector, const Json::Value &coreEffectiveValues) {
	// The null test comes first, so a core without a collector never consults the setting.
	if (collector == NULL || coreEffectiveValues["telemetry_collector_disabled"].asBool()) {
		return false;
	}
	collector->runOneCycle(true);
	return true;
}

} // namespace Core
