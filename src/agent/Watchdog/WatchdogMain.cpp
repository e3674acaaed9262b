// The watchdog agent's whole life: bare essentials (configuration, logging,
// working objects), the process preparation, the working objects and agent
// watchers, starting the core, the start-up report, waiting for an end and
// ending the agents. Main thread.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Logging.h>
#include <WrapperRegistry/Registry.h>
#include <qel/thread.h>
#include "AgentMains.h"
#include "Shared/Fundamentals/Initialization.h"
#include "Watchdog/CleanupPids.h"
#include "Watchdog/InstanceDirToucher.h"
#include "Watchdog/OomScoreAdjustment.h"
#include "Watchdog/ProcessPreparation.h"
#include "Watchdog/StarterChannel.h"
#include "Watchdog/WatchdogInitialization.h"
#include "Watchdog/WatchdogLifecycle.h"
#include "Watchdog/WatchdogOptions.h"
#include "Watchdog/WatchdogSchema.h"

using namespace Watchdog;

namespace {

const char WATCHDOG_PROCESS_NAME[] = "Corvane watchdog";
const int WATCHDOG_ARG_START_INDEX = 2;

// Kept for the whole process.
WrapperRegistry::Registry *registry = nullptr;
Watchdog::Schema *schema = nullptr;
ConfigKit::Store *config = nullptr;

// Null after reporting when the working objects cannot be created.
WorkingObjectsPtr initializeBareEssentials(int argc, char **argv[]) {
	WatchdogOomAdjustResult oom = setOomScoreNeverKill();
	registry = new WrapperRegistry::Registry();
	registry->finalize();
	schema = new Watchdog::Schema(registry);
	config = new ConfigKit::Store(*schema);

	Agent::Fundamentals::initializeAgent(argc, argv, WATCHDOG_PROCESS_NAME, *config,
		schema->core.schema.loggingKit.translator, Watchdog::parseOptions, nullptr,
		WATCHDOG_ARG_START_INDEX);
	// After the option parser, whose help text belongs on standard output.
	dup2(2, 1);
	setenv("CORVANE_USE_FEEDBACK_FD", "true", 1);
	// A starter that ignores SIGCHLD would otherwise leave us unable to
	// wait for the core.
	signal(SIGCHLD, SIG_DFL);

	WorkingObjectsPtr wo;
	try {
		wo = std::make_shared<WorkingObjects>();
	} catch (const std::exception &e) {
		// Its wake-up pipes can fail to open (out of descriptors); the
		// starter must hear why instead of finding a crashed process.
		// Nothing exists yet that needs cleaning up.
		reportStartupError(e);
		return WorkingObjectsPtr();
	}
	workingObjects = wo.get();
	printOomAdjustResultMessages(oom);
	wo->subAgentConfig["oom_score"] = oom.previousScore;
	return wo;
}

// Steps that change the whole process, then the working objects. Returns
// false (after reporting) when one failed.
bool prepare(LifeCycle &lc, InstanceDirToucherPtr &toucher) {
	Json::Value values = config->inspectEffectiveValues();
	try {
		// Before anything is changed: the files belong to the other one.
		refuseIfAnotherWatchdogRuns(values);
	} catch (const std::exception &e) {
		reportStartupError(e);
		return false;
	}
	try {
		maybeSetsid(values);
		maybeDaemonize(values);
		lc.wo->watchdogPid = getpid();
		createPidFile(values);
		lc.wo->startupReportFile = openStartupReportFile(values);
		lc.wo->cleanupPidfiles = openCleanupPidfiles(values);
		chdirToTmpDir(values);
		lowerPrivilege(values);
		initializeWorkingObjects(*config, *lc.wo, toucher, lc.startUid);
		initializeAgentWatchers(*schema, *config, lc.wo, lc.watchers);
		initializeApiServer(*config, *lc.wo);
		runHookScriptAndThrowOnError(*config, "before_watchdog_initialization");
		return true;
	} catch (const std::exception &e) {
		reportStartupError(e);
		cleanup(lc);
		return false;
	}
}

int runAndEnd(LifeCycle &lc) {
	startAgents(lc);
	beginWatchingAgents(lc);
	reportStartupResult(lc);
	finalizeInstanceDir(lc);
	P_INFO("All Halvern Corvane(R) agents started!");
	runHookScriptAndThrowOnError(*config, "after_watchdog_initialization");

	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	bool graceful = waitForStarterProcessOrWatchers(lc);
	if (graceful) {
		P_DEBUG("Web server exited gracefully; gracefully shutting down all agents...");
	} else {
		P_DEBUG("Web server did not exit gracefully, forcing shutdown of all agents...");
	}
	runHookScriptAndThrowOnError(*config, "before_watchdog_shutdown");
	AgentWatcher::stopWatching(lc.watchers);
	if (graceful) {
		cleanupAgentsInBackground(lc);
	} else {
		forceAllAgentsShutdown(lc);
		cleanup(lc);
	}
	runHookScriptAndThrowOnError(*config, "after_watchdog_shutdown");
	return graceful ? 0 : 1;
}

} // namespace


int
watchdogMain(int argc, char *argv[]) {
	keepStarterStderr();
	installOperatorSignalHandlers();
	char *argArea = argc > 0 ? argv[0] : nullptr;
	size_t argAreaSize = measureArgArea(argc, argv);
	WorkingObjectsPtr wo = initializeBareEssentials(argc, &argv);
	if (wo == nullptr) {
		return 1;
	}
	P_NOTICE("Starting Corvane watchdog...");
	LifeCycle lc(*config, wo, geteuid(), argArea, argAreaSize);

	InstanceDirToucherPtr toucher;
	if (!prepare(lc, toucher)) {
		return 1;
	}
	try {
		return runAndEnd(lc);
	} catch (const std::exception &e) {
		logError(e);
	}
	cleanup(lc);
	return 1;
}
