#include <Core/ApplicationPool/BackgroundHooks.h>

#include <boost/thread/lock_guard.hpp>

#include <Core/ApplicationPool/Context.h>
#include <qel/thread.h>

namespace ApplicationPool2 {

namespace {

const boost::uint32_t HOOK_THREAD_STACK_SIZE = 256 * 1024;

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
	qel::thread thread([options]() {
		runHookScripts(options);
	}, "Hook: " + options.name, HOOK_THREAD_STACK_SIZE);
	// Destroying the thread object detaches it.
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
