// The core agent's process-wide objects and the steps of its life, shared
// by the units that hold them: CoreMain.cpp (entry, runCore), Startup.cpp
// (privileged start-up, sockets, pid file, readiness report), Servers.cpp
// (pool, loops, controllers, mainLoop), Signals.cpp (termination signals)
// and Shutdown.cpp (the wait for the end, graceful shutdown, clean-up). Every step runs on the main thread unless
// its comment says otherwise; each reports failure by throwing.
#ifndef _CORVANE_CORE_LIFECYCLE_RUNTIME_H_
#define _CORVANE_CORE_LIFECYCLE_RUNTIME_H_

#include <ConfigKit/ConfigKit.h>
#include <WrapperRegistry/Registry.h>
#include "Core/Config/Schema.h"
#include "Core/Lifecycle/WorkingObjects.h"

namespace Core {

extern WrapperRegistry::Registry *coreWrapperRegistry;
extern Schema *coreSchema;
extern ConfigKit::Store *coreConfig;
// Null before start-up and again after cleanup().
extern WorkingObjects *workingObjects;

// Start-up, in the order runCore calls them.
void initializePrivilegedWorkingObjects();
// Prints the set-up error and exits with status 1 on failure.
void initializeSingleAppModeStep();
void setUlimits();
void startListening();
void createPidFile();
void lowerPrivilege();
void initializeCurl();
void initializeNonPrivilegedWorkingObjects();
void initializeSecurityUpdateChecker();
void initializeTelemetryCollector();
void reportInitializationInfo();
void mainLoop();

// The application pool's settings from the core's configuration: at
// start-up and after every committed configuration change. Any thread
// (the pool locks itself).
void applyPoolConfig(const ConfigKit::Store &config);

// Signals (Signals.cpp): registers the watchers on the first loop.
void registerSignalWatchers(struct ev_loop *firstLoop);
// Until the signal watchers run, a SIGHUP (a log rotation) does nothing
// instead of ending the process. A handler, not SIG_IGN, so that what the
// core executes gets the default action back.
void deferHangupSignal();

// Shutdown (Shutdown.cpp).
void waitForExitEvent();
// One component finished its shutdown. Any thread.
void serverShutdownFinished();
void controllerShutdownFinished(Controller *controller);
void cleanup();
void deletePidFile();
// After a failed start: closes the listening sockets and removes the
// socket files and the pid file this process created.
void cleanupFailedStart();

// The text of a listening address in the start-up report: "tcp://" becomes
// "http://" with a "/" appended; other addresses stay as they are.
std::string addressForDisplay(const std::string &address);

} // namespace Core

#endif
