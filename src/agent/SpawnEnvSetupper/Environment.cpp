/*
 * Turns members of args.json into variables of this process, which the command executed next
 * inherits. setDefaultEnvvars() has to run before setGivenEnvVars(), since both overwrite what is
 * there and the later call wins. shouldLoadShellEnvvars() sets nothing and only answers whether
 * the shell is to be used.
 */
#include "SpawnEnvSetupper/Environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>

namespace SpawnEnvSetupper {

namespace {

// The leading blank separates the option from an existing value: "-w" becomes "-w -r
// bundler/setup".
const char BUNDLER_SETUP_OPTION[] = " -r bundler/setup";
const char *const APP_ENV_VARIABLES[] = {
	"RAILS_ENV", "RACK_ENV", "WSGI_ENV", "NODE_ENV", "CORVANE_APP_ENV"
};
const char *const BASE_URI_VARIABLES[] = {
	"RAILS_RELATIVE_URL_ROOT", "RACK_BASE_URI", "CORVANE_BASE_URI"
};
const char *const LOGIN_SHELLS[] = {"bash", "zsh", "ksh", "sh"};

bool
preloadsBundler(const Json::Value &args) {
	return args.isMember("preload_bundler") && args["preload_bundler"].asBool();
}

void
setVariable(const char *name, const std::string &value) {
	// setenv() refuses an empty name or one containing '='. The errno is saved first because
	// fprintf() may change it.
	if (setenv(name, value.c_str(), 1) == -1) {
		int e = errno;
		fprintf(stderr, "Warning: cannot set environment variable '%s': %s (errno=%d)\n",
			name, strerror(e), e);
	}
}

} // anonymous namespace

std::string
findRubyopt(const Json::Value &args) {
	// On a const value a missing member reads as null, which is no object, so the answer is then
	// empty.
	const Json::Value &vars = args["environment_variables"];
	if (vars.isObject() && vars.isMember("RUBYOPT")) {
		return vars["RUBYOPT"].asString();
	}
	return std::string();
}

void
setDefaultEnvvars(const Json::Value &args) {
	setVariable("PYTHONUNBUFFERED", "1");
	setVariable("NODE_PATH", args["node_libdir"].asString());
	for (const char *name: APP_ENV_VARIABLES) {
		setVariable(name, args["app_env"].asString());
	}
	if (args.isMember("expected_start_port")) {
		setVariable("PORT", std::to_string(args["expected_start_port"].asInt64()));
	}
	if (preloadsBundler(args)) {
		// Built from args.json and not from the current RUBYOPT, so the after run does not append
		// the option a second time to what it inherited.
		setVariable("RUBYOPT", findRubyopt(args) + BUNDLER_SETUP_OPTION);
	}
	std::string baseUri = args["base_uri"].asString();
	for (const char *name: BASE_URI_VARIABLES) {
		// Unset rather than skipped, so that an inherited value does not survive for the root URI.
		if (baseUri == "/") {
			unsetenv(name);
		} else {
			setVariable(name, baseUri);
		}
	}
}

void
setGivenEnvVars(const Json::Value &args) {
	const Json::Value &vars = args["environment_variables"];
	if (!vars.isObject()) {
		return;
	}
	bool bundler = preloadsBundler(args);
	for (Json::Value::const_iterator it = vars.begin(); it != vars.end(); it++) {
		std::string name = it.name();
		std::string value = it->asString();
		if (bundler && name == "RUBYOPT") {
			// This value replaces the RUBYOPT that setDefaultEnvvars() made, so the option has to
			// be appended again.
			value += BUNDLER_SETUP_OPTION;
		}
		setVariable(name.c_str(), value);
	}
}

bool
shouldLoadShellEnvvars(const Json::Value &args, const std::string &shell) {
	if (!args.isMember("load_shell_envvars") || !args["load_shell_envvars"].asBool()) {
		return false;
	}
	std::string shellName = extractBaseName(shell);
	bool result = false;
	for (const char *name: LOGIN_SHELLS) {
		result = result || shellName == name;
	}
	P_DEBUG("shellName = '" << shellName << "' detected as supporting '-l': "
		<< (result ? "true" : "false"));
	return result;
}

} // namespace SpawnEnvSetupper
