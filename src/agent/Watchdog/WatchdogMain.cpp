// The watchdog agent's entry point. For now it reads and checks its
// configuration (options or the feedback channel) and then reports that the
// agent is not available, until its start-up and life cycle exist. Main
// thread only.
#include <ConfigKit/ConfigKit.h>
#include <WrapperRegistry/Registry.h>
#include "AgentMains.h"
#include "Shared/Fundamentals/Initialization.h"
#include "Shared/UnavailableAgent.h"
#include "Watchdog/WatchdogOptions.h"
#include "Watchdog/WatchdogSchema.h"

namespace {

const char WATCHDOG_PROCESS_NAME[] = "Corvane watchdog";
const int WATCHDOG_ARG_START_INDEX = 2;

} // namespace


int
watchdogMain(int argc, char *argv[]) {
	WrapperRegistry::Registry *registry = new WrapperRegistry::Registry();
	registry->finalize();
	Watchdog::Schema *schema = new Watchdog::Schema(registry);
	ConfigKit::Store *config = new ConfigKit::Store(*schema);

	Agent::Fundamentals::initializeAgent(argc, &argv, WATCHDOG_PROCESS_NAME, *config,
		schema->core.schema.loggingKit.translator, Watchdog::parseOptions, nullptr,
		WATCHDOG_ARG_START_INDEX);

	int result = Agent::unavailableAgentMain("watchdog");

	Agent::Fundamentals::shutdownAgent(schema, config);
	delete registry;
	return result;
}
