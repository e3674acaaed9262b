// The core's own dumps in a crash report: five dumpers registered with the
// agent runtime's abort handler from the end of start-up until the
// clean-up. The handler runs each in a single-threaded child of the
// crashing core, its output going to the slot's file, so the dumpers read
// the controllers and the pool directly, without loops or locks.
#ifndef _CORVANE_CORE_CRASH_DUMPERS_H_
#define _CORVANE_CORE_CRASH_DUMPERS_H_

namespace Core {

void initializeAbortHandlerCustomerDiagnostics();
void uninstallAbortHandlerCustomDiagnostics();

void dumpQelBacktracesOnCrash(void *data);
void dumpControllerStatesOnCrash(void *data);
void dumpControllerConfigsOnCrash(void *data);
// Reports without secrets: no API key nor environment value.
void dumpPoolStateOnCrash(void *data);
void dumpMbufStatsOnCrash(void *data);

} // namespace Core

#endif
