// Hook scripts that the pool starts: the configuration is read (briefly,
// under the context's agentConfigSyncher) and the scripts run on a detached
// thread named "Hook: " + the hook's name, so that no pool caller (often an
// event loop) waits for a script. Any thread, without the pool lock.
#ifndef _CORVANE_APPLICATION_POOL_BACKGROUND_HOOKS_H_
#define _CORVANE_APPLICATION_POOL_BACKGROUND_HOOKS_H_

#include <string>

#include <Hooks.h>

namespace ApplicationPool2 {

class Context;

// Fills `options` with the hook's name, its "hook_" + name value and a copy
// of the context's configuration. False, leaving it alone, when the context
// has no configuration or the hook has no scripts.
bool prepareConfiguredHook(Context *context, const std::string &name,
	HookScriptOptions &options);

// Runs the scripts of `options` on a new detached thread (256 KiB stack)
// named "Hook: " + options.name; the options are copied.
void runHookScriptsInBackground(const HookScriptOptions &options);

// Waits until every hook thread started here has finished its scripts (and
// its logging); false when that took longer than `timeoutMsec`.
bool waitForBackgroundHooks(unsigned int timeoutMsec);

// prepareConfiguredHook with `environment` appended, then
// runHookScriptsInBackground; nothing when there is nothing to run.
void startConfiguredHook(Context *context, const std::string &name,
	const HookScriptEnvironment &environment);

} // namespace ApplicationPool2

#endif
