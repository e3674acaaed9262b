// Hook scripts: administrator programs that the agents run at certain moments.
//
// A hook is named by a word; the configuration key "hook_" + that word holds
// its value, a list of programs separated by ";". The programs run one
// after the other, with the agent configuration exported as CORVANE_*
// variables and CORVANE_HOOK_NAME set; the first failure stops the list.
// What a failure means is the caller's choice. Stateless; any thread may run
// hooks. The environment is changed only in the forked children.
#ifndef _CORVANE_HOOKS_H_
#define _CORVANE_HOOKS_H_

#include <string>
#include <utility>
#include <vector>
#include <json/json.h>

#include <StaticString.h>

namespace ConfigKit {
	class Store;
}

typedef std::vector< std::pair<std::string, std::string> > HookScriptEnvironment;

struct HookScriptOptions {
	// The hook's word, exported as CORVANE_HOOK_NAME.
	std::string name;
	// The value of "hook_" + name.
	std::string spec;
	// Configuration values exported to the programs (key to value); null
	// exports nothing. Fill it with setAgentConfig() so that secret keys stay
	// out of the programs' environment.
	Json::Value agentConfig;
	// Extra variables, applied after the configuration ones.
	HookScriptEnvironment environment;

	// Sets `agentConfig` to the effective values of `config` minus every key
	// that its schema flags secret.
	void setAgentConfig(const ConfigKit::Store &config);
};

// Runs every program of `options.spec` in order. True when there is nothing
// to run or every program succeeded; false at the first failure (the later
// programs are not started). Blocks until the programs end; interrupting the
// thread kills the running one.
bool runHookScripts(const HookScriptOptions &options);

// Runs one program (no shell, no arguments) with `environment` applied on
// top of the agent's own. True when it exited with status 0.
bool runSingleHookScript(const HookScriptOptions &options, const std::string &script,
	const HookScriptEnvironment &environment);

// The CORVANE_* variables for a configuration object: "CORVANE_" + the key in
// upper case; strings as they are, null as "", anything else in the JSON
// library's styled form. CORVANE_CONFIG_MANIFEST is left out.
HookScriptEnvironment agentConfigToEnvVars(const Json::Value &config);

#endif
