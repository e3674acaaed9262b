/*
 * Registers functions in the abort handler's slots that write the core's state to standard error,
 * and clears them again at clean-up. Except for the backtrace dumper, they follow the global
 * workingObjects, so the slots must be emptied before those objects are destroyed. Each dumper
 * flushes its own output, because the shared print helper does not.
 */
#include "Core/Lifecycle/CrashDumpers.h"

#include <cstdio>
#include <string>

#include <StrIntTools/StrIntUtils.h>
#include "Core/Lifecycle/Runtime.h"
#include "Shared/Fundamentals/Context.h"
#include "Shared/Fundamentals/Initialization.h"

namespace Core {

using namespace std;
using Agent::Fundamentals::AbortHandlerConfig;

namespace {

void
print(const string &text) {
	fwrite(text.data(), 1, text.size(), stderr);
}

// Overwrites every field it knows of, user data included; the dumpers ignore that argument and
// find their data through globals.
void
fillSlot(AbortHandlerConfig::DiagnosticsDumper &slot, const char *name,
	const char *fileName, AbortHandlerConfig::DiagnosticsDumperFunc func)
{
	slot.name = name;
	slot.logFileName = fileName;
	slot.func = func;
	slot.userData = nullptr;
}

} // namespace

void
initializeAbortHandlerCustomerDiagnostics() {
	// Without an installed handler there is nothing to register with, and both functions return
	// without touching the slots.
	if (!Agent::Fundamentals::abortHandlerInstalled()) {
		return;
	}
	AbortHandlerConfig::DiagnosticsDumper *slots =
		Agent::Fundamentals::context->abortHandlerConfig.diagnosticsDumpers;
	fillSlot(slots[0], "QEL backtraces", "backtrace_qel.log", dumpQelBacktracesOnCrash);
	fillSlot(slots[1], "controller states", "controller_states.log",
		dumpControllerStatesOnCrash);
	fillSlot(slots[2], "controller configs", "controller_configs.log",
		dumpControllerConfigsOnCrash);
	fillSlot(slots[3], "pool state", "pool.log", dumpPoolStateOnCrash);
	fillSlot(slots[4], "mbuf statistics", "mbufs.log", dumpMbufStatsOnCrash);
	// Announced once, after the last slot is filled, so the handler is not told of a half-filled
	// table.
	Agent::Fundamentals::abortHandlerConfigChanged();
}

void
uninstallAbortHandlerCustomDiagnostics() {
	if (!Agent::Fundamentals::abortHandlerInstalled()) {
		return;
	}
	AbortHandlerConfig::DiagnosticsDumper *slots =
		Agent::Fundamentals::context->abortHandlerConfig.diagnosticsDumpers;
	// Goes over the whole table, not just the five slots filled above. Names and file names stay;
	// only the function pointers are reset.
	for (unsigned int i = 0; i < AbortHandlerConfig::NUM_DIAGNOSTICS_DUMPERS; i++) {
		slots[i].func = nullptr;
	}
	Agent::Fundamentals::abortHandlerConfigChanged();
}

void
dumpQelBacktracesOnCrash(void *data) {
	(void) data;
	print(qel::thread::all_backtraces());
	fflush(stderr);
}

void
dumpControllerStatesOnCrash(void *data) {
	(void) data;
	const vector<ThreadWorkingObjects> &threads = workingObjects->threadWorkingObjects;
	for (unsigned int i = 0; i < threads.size(); i++) {
		// Threads are numbered from 1 in the report: index 0 appears as "thread 1".
		print("####### Controller state (thread " + toString(i + 1) + ") #######\n"
			+ threads[i].controller->inspectStateAsJson().toStyledString() + "\n\n");
	}
	fflush(stderr);
}

void
dumpControllerConfigsOnCrash(void *data) {
	(void) data;
	const vector<ThreadWorkingObjects> &threads = workingObjects->threadWorkingObjects;
	for (unsigned int i = 0; i < threads.size(); i++) {
		print("####### Controller config (thread " + toString(i + 1) + ") #######\n"
			+ threads[i].controller->inspectConfig().toStyledString() + "\n\n");
	}
	fflush(stderr);
}

void
dumpPoolStateOnCrash(void *data) {
	(void) data;
	// Both reports pass false to the pool so that it takes no lock. In the single-threaded child,
	// a lock that another thread held at the fork would never be released, and waiting for it
	// would hang the dump.
	const ApplicationPool2::Pool &pool = *workingObjects->appPool;
	ApplicationPool2::Pool::InspectOptions inspectOptions =
		ApplicationPool2::Pool::InspectOptions::makeAuthorized();
	inspectOptions.verbose = true;
	print("####### Pool state (simple) #######\n" + pool.inspect(inspectOptions, false)
		+ "\n\n");
	// Pushes the simple report out before the XML one is built, so it survives if toXml fails.
	fflush(stderr);

	ApplicationPool2::Pool::ToXmlOptions xmlOptions =
		ApplicationPool2::Pool::ToXmlOptions::makeAuthorized();
	// Set after makeAuthorized so that it overrides the preset.
	xmlOptions.secrets = false;
	print("####### Pool state (XML) #######\n" + pool.toXml(xmlOptions, false) + "\n\n");
	fflush(stderr);
}

void
dumpMbufStatsOnCrash(void *data) {
	(void) data;
	// Covers the first controller thread's mbuf pool only; the figures are not totals over all
	// threads.
	const MemoryKit::mbuf_pool &stats =
		workingObjects->threadWorkingObjects[0].serverKitContext->mbuf_pool;
	print("nfree_mbuf_blockq  : " + toString(stats.nfree_mbuf_blockq) + "\n"
		"nactive_mbuf_blockq: " + toString(stats.nactive_mbuf_blockq) + "\n"
		"mbuf_block_chunk_size: " + toString(stats.mbuf_block_chunk_size) + "\n\n");
	fflush(stderr);
}

} // namespace Core
