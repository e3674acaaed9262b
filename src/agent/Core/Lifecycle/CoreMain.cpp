// The core agent's entry point: the process-wide objects, the reading of
// the configuration and the hand-over to runCore. Main thread only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Logging.h>
#include <WrapperRegistry/Registry.h>
#include <qel/tracable_exception.h>
#include "AgentMains.h"
#include "Core/Config/Options.h"
#include "Core/Config/Schema.h"
#include "Core/Config/LoggingConfig.h"
#include "Core/Lifecycle/Runtime.h"
#include "Core/Lifecycle/CrashDumpers.h"
#include "Core/Lifecycle/Prestart.h"
#include "Core/Lifecycle/RootPathCheck.h"
#include "Shared/Fundamentals/Initialization.h"

using namespace std;

namespace Core {

WrapperRegistry::Registry *coreWrapperRegistry = nullptr;
Schema *coreSchema = nullptr;
ConfigKit::Store *coreConfig = nullptr;
WorkingObjects *workingObjects = nullptr;

} // namespace Core

using Core::coreWrapperRegistry;
using Core::coreSchema;
using Core::coreConfig;

namespace {

const char CORE_PROCESS_NAME[] = "Corvane core";
// Options start after argv[0], the program, and argv[1], the word "core" in "agent core --help".
const int CORE_ARG_START_INDEX = 2;

// Gathers all options in one JSON object and applies them in a single update, so they are checked
// together. Errors end the process here, before runCore has created anything.
void
parseOptions(int argc, const char **argv, ConfigKit::Store &config) {
	Json::Value updates(Json::objectValue);
	int i = CORE_ARG_START_INDEX;
	while (i < argc) {
		// The loop has no increment of its own, so parseCoreOption has to move `i` past whatever
		// it consumed before it returns true.
		if (Core::parseCoreOption(argc, argv, i, updates)) {
			continue;
		}
		if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
			Core::coreUsage();
			exit(0);
		}
		fprintf(stderr, "ERROR: unrecognized argument %s. Please type '%s core --help'"
			" for usage.\n", argv[i], argv[0]);
		exit(1);
	}

	vector<ConfigKit::Error> errors;
	if (!config.update(updates, errors)) {
		P_ERROR("*** Error in options: " << ConfigKit::toString(errors));
		exit(1);
	}
}

void
loggingKitPreInitFunc(Json::Value &config) {
	config = Core::manipulateLoggingKitConfig(config);
}

// The order matters: whatever comes before lowerPrivilege, such as listening and the pid file,
// runs with the privileges the process was started with, and whatever follows has only the lowered
// ones.
void
runStartupAndMainLoop() {
	using namespace Core;
	initializePrivilegedWorkingObjects();
	initializeSingleAppModeStep();
	setUlimits();
	startListening();
	createPidFile();
	lowerPrivilege();
	initializeCurl();
	initializeNonPrivilegedWorkingObjects();
	initializeSecurityUpdateChecker();
	initializeTelemetryCollector();
	prestartWebApps();
	warnIfCorvaneRootVulnerable();
	reportInitializationInfo();
	// Comes after the working objects are set up, because the registered dumpers read the
	// controllers and the pool without checking that they exist.
	initializeAbortHandlerCustomerDiagnostics();
	mainLoop();
	cleanup();
}

// 0 after a graceful shutdown, 1 after an error (logged; what this start
// created on disk is removed again).
int
runCore() {
	P_NOTICE("Starting Corvane core...");
	try {
		runStartupAndMainLoop();
		return 0;
	} catch (const qel::tracable_exception &e) {
		// The first matching handler wins, so this one stands before std::exception to get the
		// backtrace logged.
		P_CRIT("ERROR: " << e.what() << "\n" << e.backtrace());
	} catch (const std::exception &e) {
		P_CRIT("ERROR: " << e.what());
	}
	// Reached only after a caught exception, since the normal path returns inside the try block.
	Core::cleanupFailedStart();
	return 1;
}

} // namespace


int
coreMain(int argc, char *argv[]) {
	Core::deferHangupSignal();
	// Built in order of dependency: the schema takes the finalised registry, and the store takes
	// the schema. The registry is therefore deleted last.
	coreWrapperRegistry = new WrapperRegistry::Registry();
	coreWrapperRegistry->finalize();
	coreSchema = new Core::Schema(coreWrapperRegistry);
	coreConfig = new ConfigKit::Store(*coreSchema);

	Agent::Fundamentals::initializeAgent(argc, &argv, CORE_PROCESS_NAME, *coreConfig,
		coreSchema->loggingKit.translator, parseOptions, loggingKitPreInitFunc,
		CORE_ARG_START_INDEX);
	// Has to follow initializeAgent, which fills the store from the command line.
	Agent::Fundamentals::restoreOomScore((*coreConfig)["oom_score"].asString());

	int result = runCore();

	Agent::Fundamentals::shutdownAgent(coreSchema, coreConfig);
	coreSchema = nullptr;
	coreConfig = nullptr;
	delete coreWrapperRegistry;
	coreWrapperRegistry = nullptr;
	return result;
}
