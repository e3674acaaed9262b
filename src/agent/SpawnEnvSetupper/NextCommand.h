// The exec that ends a successful run: the before run executes the agent's
// after run (directly, or through the user's login shell so that its profile
// can add variables); the after run executes the application's start
// command through /bin/sh (or "_bin_sh_path").
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_NEXT_COMMAND_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_NEXT_COMMAND_H_

#include <string>
#include <vector>

#include "SpawnEnvSetupper/Context.h"

namespace SpawnEnvSetupper {

// The marker file execute_through_os_shell exists in the work directory.
bool executedThroughShell(const Context &context);

// Every non-null argument followed by a blank, without the trailing blank.
std::string commandArgsToString(const std::vector<const char *> &args);

// Records the end of the context's step and the begin of the next one and
// replaces the process image. Only on failure: the next step errored, the
// failure's records, exit(1).
[[noreturn]] void execNextCommand(const Context &context, const std::string &shell);

} // namespace SpawnEnvSetupper

#endif
