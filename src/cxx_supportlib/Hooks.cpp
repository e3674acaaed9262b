/*
 * Turns a semicolon-separated list of programs into a sequence of child processes, stopping at the
 * first that fails. The list is split and trimmed, one set of variables is built from the
 * configuration, the caller's extras and the hook name, and that same set goes to each program in
 * turn. Start errors and bad exit statuses are logged and reduced to false, so the caller learns
 * that a program failed but finds the reason in the log.
 */
#include <Hooks.h>

#include <cctype>
#include <cstdlib>
#include <sys/wait.h>
#include <boost/bind/bind.hpp>

#include <ConfigKit/ConfigKit.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/Spawn.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils.h>
#include <qel/interruption.h>
#include <qel/tracable_exception.h>

namespace {

const char ENV_PREFIX[] = "CORVANE_";
const char HOOK_NAME_VAR[] = "CORVANE_HOOK_NAME";
const char CONFIG_MANIFEST_VAR[] = "CORVANE_CONFIG_MANIFEST";

std::vector<std::string>
parseHookScriptSpec(const HookScriptOptions &options) {
	std::vector<std::string> pieces, list;
	split(options.spec, ';', pieces);
	for (const std::string &piece: pieces) {
		list.push_back(strip(piece));
	}
	return list;
}

// Order decides precedence: setEnvVarsFromVector overwrites, so for a repeated name the last entry
// wins. The extras therefore override configuration values, and the hook name overrides both.
HookScriptEnvironment
createHookScriptEnvironment(const HookScriptOptions &options) {
	HookScriptEnvironment env = agentConfigToEnvVars(options.agentConfig);
	env.insert(env.end(), options.environment.begin(), options.environment.end());
	env.push_back(std::make_pair(HOOK_NAME_VAR, options.name));
	return env;
}

// Runs in the forked child only.
void
setEnvVarsFromVector(const HookScriptEnvironment &env) {
	for (const auto &var: env) {
		setenv(var.first.c_str(), var.second.c_str(), 1);
	}
}

std::string
envValueOf(const Json::Value &value) {
	if (value.isString()) {
		return value.asString();
	} else if (value.isNull()) {
		return std::string();
	} else {
		// Indentation 3, right margin 74, final newline: the form hook
		// programs have always been given.
		Json::StyledWriter writer;
		return writer.write(value);
	}
}

// Expects a raw wait status, not an exit code: on Linux exit(1) arrives as 256, which WEXITSTATUS
// turns back into 1.
std::string
describeFailure(const std::string &script, pid_t pid, int status) {
	std::string prefix = "Hook script " + script + " (PID " + std::to_string(pid) + ")";
	if (WIFSIGNALED(status)) {
		return prefix + " was killed by signal " + getSignalName(WTERMSIG(status));
	} else {
		return prefix + " exited with status " + std::to_string(WEXITSTATUS(status));
	}
}

} // anonymous namespace


void
HookScriptOptions::setAgentConfig(const ConfigKit::Store &config) {
	// The inspect document tells which keys are secret; the effective values
	// document holds them in clear, so they are taken out here.
	Json::Value inspection = config.inspect();
	agentConfig = config.inspectEffectiveValues();
	// A key whose inspection has no "secret" entry reads as null, hence false, and stays exported.
	for (const std::string &key: inspection.getMemberNames()) {
		if (inspection[key]["secret"].asBool()) {
			agentConfig.removeMember(key);
		}
	}
}

HookScriptEnvironment
agentConfigToEnvVars(const Json::Value &config) {
	HookScriptEnvironment result;
	if (!config.isObject()) {
		return result;
	}
	for (Json::Value::const_iterator it = config.begin(); it != config.end(); it++) {
		std::string name = ENV_PREFIX + it.name();
		// sizeof counts the terminating NUL, so the loop starts at index 8, just past "CORVANE_";
		// "log_level" with the number 3 gives CORVANE_LOG_LEVEL holding "3" and a newline. The
		// cast matters because toupper() is undefined for negative char values.
		for (size_t i = sizeof(ENV_PREFIX) - 1; i < name.size(); i++) {
			name[i] = toupper((unsigned char) name[i]);
		}
		if (name != CONFIG_MANIFEST_VAR) {
			result.push_back(std::make_pair(name, envValueOf(*it)));
		}
	}
	return result;
}

bool
runSingleHookScript(const HookScriptOptions &options, const std::string &script,
	const HookScriptEnvironment &environment)
{
	TRACE_POINT_WITH_DATA(script.c_str());
	P_INFO("Running " << options.name << " hook script: " << script);

	const char *argv[] = { script.c_str(), nullptr };
	SubprocessInfo info;
	// Only SystemException becomes a false result; other exceptions leave this function and also
	// end the loop in runHookScripts. The whole entry is argv[0], so spaces in it do not separate
	// arguments, and bind stores its own copy of the environment.
	try {
		runCommand(argv, info, true, true,
			boost::bind(setEnvVarsFromVector, environment));
	} catch (const SystemException &e) {
		P_ERROR("Error running hook script " << script << ": " << e.what());
		return false;
	}

	// The status is unavailable only when the child was reaped elsewhere;
	// we cannot tell how it ended and do not hold that against the hook.
	if (info.status == 0 || info.status == SUBPROCESS_STATUS_UNAVAILABLE) {
		return true;
	}
	P_INFO(describeFailure(script, info.pid, info.status));
	return false;
}

bool
runHookScripts(const HookScriptOptions &options) {
	TRACE_POINT();
	if (options.spec.empty()) {
		return true;
	}
	std::vector<std::string> list = parseHookScriptSpec(options);
	if (list.empty()) {
		return true;
	}

	HookScriptEnvironment env = createHookScriptEnvironment(options);
	for (const std::string &script: list) {
		if (!runSingleHookScript(options, script, env)) {
			return false;
		}
	}
	return true;
}
