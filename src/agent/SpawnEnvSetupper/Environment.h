// The environment variables that applications expect, from args.json, and
// the choice of going through the user's login shell.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_ENVIRONMENT_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_ENVIRONMENT_H_

#include <string>
#include <json/json.h>

namespace SpawnEnvSetupper {

// The "RUBYOPT" member of "environment_variables", or "".
std::string findRubyopt(const Json::Value &args);

// PYTHONUNBUFFERED, NODE_PATH, the five *_ENV variables, PORT, RUBYOPT
// (with "preload_bundler") and the base-URI trio (removed for "/").
void setDefaultEnvvars(const Json::Value &args);
// Every member of "environment_variables", overriding defaults. A name the
// environment cannot hold is skipped with a warning.
void setGivenEnvVars(const Json::Value &args);

// "load_shell_envvars" is true and the shell's base name is bash, zsh, ksh
// or sh (logged at debug level).
bool shouldLoadShellEnvvars(const Json::Value &args, const std::string &shell);

} // namespace SpawnEnvSetupper

#endif
