/*
 * Runs configured hook scripts on detached threads and counts those still unfinished. Options are
 * filled from the context's configuration under its lock, then copied into the thread, so scripts
 * run without holding that lock. The count has its own mutex and covers the hooks of every context
 * together; the wait function watches it.
 */
#include <Core/ApplicationPool/BackgroundHooks.h>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/Context.h>
#include <qel/thread.h>

namespace ApplicationPool2 {

namespace {

const boost::uint32_t HOOK_THREAD_STACK_SIZE = 256 * 1024;

// Hook threads started and not yet done.
boost::mutex runningSyncher;
boost::condition_variable runningCond;
unsigned int running = 0;

void
hookThreadDone() {
	boost::lock_guard<boost::mutex> l(runningSyncher);
	running--;
	runningCond.notify_all();
}

} // namespace

bool
prepareConfiguredHook(Context *context, const std::string &name,
	HookScriptOptions &options)
{
	boost::lock_guard<boost::mutex> l(context->agentConfigSyncher);
	if (context->agentConfig.isNull()) {
		return false;
	}
	const Json::Value &spec = context->agentConfig["hook_" + name];
	if (!spec.isString() || spec.asString().empty()) {
		return false;
	}
	options.name = name;
	options.spec = spec.asString();
	options.agentConfig = context->agentConfig;
	return true;
}

void
runHookScriptsInBackground(const HookScriptOptions &options) {
	{
		// Counted before the thread exists, so a wait that begins right after this function
		// returns cannot see zero while the scripts are pending.
		boost::lock_guard<boost::mutex> l(runningSyncher);
		running++;
	}
	try {
		qel::thread thread([options]() {
			runHookScripts(options);
			hookThreadDone();
		}, "Hook: " + options.name, HOOK_THREAD_STACK_SIZE);
		// Destroying the thread object detaches it.
	} catch (...) {
		// No thread will undo the increment when starting one failed; without this, later waits
		// would run until their timeout.
		hookThreadDone();
		throw;
	}
}

bool
waitForBackgroundHooks(unsigned int timeoutMsec) {
	boost::unique_lock<boost::mutex> l(runningSyncher);
	return runningCond.wait_for(l, boost::chrono::milliseconds(timeoutMsec),
		[]() { return running == 0; });
}

void
startConfiguredHook(Context *context, const std::string &name,
	const HookScriptEnvironment &environment)
{
	HookScriptOptions options;
	if (!prepareConfiguredHook(context, name, options)) {
		return;
	}
	options.environment.insert(options.environment.end(),
		environment.begin(), environment.end());
	runHookScriptsInBackground(options);
}

} // namespace ApplicationPool2
