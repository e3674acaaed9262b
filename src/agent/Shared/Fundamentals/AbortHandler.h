// The abort handler: when an agent dies of SIGSEGV, SIGBUS, SIGFPE, SIGILL
// or SIGABRT it writes a crash report (to standard error and into a new
// directory /var/tmp/corvane-crash-log.<timestamp>.<6 characters>) and then
// lets the process die of the same signal.
//
// The handler allocates nothing and takes no lock: every configuration-
// dependent text is precomputed by abortHandlerConfigChanged(), and all
// heavier work happens in forked child processes. Installation,
// reconfiguration and shutdown run on the main thread during start-up and
// shutdown; the handler itself may run on any thread.
#ifndef _CORVANE_AGENT_FUNDAMENTALS_ABORT_HANDLER_H_
#define _CORVANE_AGENT_FUNDAMENTALS_ABORT_HANDLER_H_

class ResourceLocator;

namespace Agent {
namespace Fundamentals {

struct AbortHandlerConfig {
	typedef void (*DiagnosticsDumperFunc)(void *userData);

	// An optional extra dump, written into logFileName inside the crash-log
	// directory. A null func marks an empty slot.
	struct DiagnosticsDumper {
		const char *name;
		const char *logFileName;
		DiagnosticsDumperFunc func;
		void *userData;

		DiagnosticsDumper()
			: name(nullptr),
			  logFileName(nullptr),
			  func(nullptr),
			  userData(nullptr)
			{ }
	};

	static const unsigned int NUM_DIAGNOSTICS_DUMPERS = 5;

	// The interpreter of the helper scripts, owned by the agent context;
	// null until start-up has read "default_ruby".
	char *ruby;
	// The agent's argument vector; element 0 is the executable's path.
	char **origArgv;
	unsigned int randomSeed;
	bool deadscanEnabled;
	bool dumpDeadscanToStderr;
	bool beepOnAbort;
	bool stopOnAbort;
	bool forceTerminateOnAbort;
	// Not owned; null until start-up has created it.
	ResourceLocator *resourceLocator;
	DiagnosticsDumper diagnosticsDumpers[NUM_DIAGNOSTICS_DUMPERS];

	AbortHandlerConfig()
		: ruby(nullptr),
		  origArgv(nullptr),
		  randomSeed(0),
		  deadscanEnabled(false),
		  dumpDeadscanToStderr(false),
		  beepOnAbort(false),
		  stopOnAbort(false),
		  forceTerminateOnAbort(false),
		  resourceLocator(nullptr)
		{ }
};

// Installs the handler for the five signals. The handler keeps the pointer:
// `config` must outlive it. Aborts the process on failure.
void installAbortHandler(AbortHandlerConfig *config);
bool abortHandlerInstalled();
// Recomputes the precomputed texts; call after changing ruby, origArgv,
// resourceLocator or the dumpers.
void abortHandlerConfigChanged();
// Filters backtraces through "c++filt -n" without program information.
void useCxxFiltAsBacktraceSanitizer();
// Announces the emergency pipes on the file-descriptor log.
void abortHandlerLogFds();
// Restores the default actions of the five signals, then frees everything.
void shutdownAbortHandler();

} // namespace Fundamentals
} // namespace Agent

#endif
