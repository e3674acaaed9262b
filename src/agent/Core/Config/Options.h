// The core agent's command line: `CorvaneAgent core <OPTIONS...> [APP
// DIRECTORY]`. parseCoreOption() turns one option into configuration
// updates under the core schema's keys (Core/Config/Schema.h); the watchdog
// uses it too for the core options it passes on, and the checks of the
// option kinds that both agents have. coreUsage() prints the help.
//
// Main thread only, during start-up: errors print to standard error and
// end the process with status 1.
#ifndef _CORVANE_CORE_CONFIG_OPTIONS_H_
#define _CORVANE_CORE_CONFIG_OPTIONS_H_

#include <json/json.h>

namespace Core {

// Looks at argv[i]. An option of the core: stores its value in `updates`,
// advances `i` past it and its argument and returns true. Another argument
// beginning with "-": returns false and changes nothing. Anything else is
// the application directory (stored; `i` advances by 1; true). Ends the
// process on a missing option argument or an invalid value.
bool parseCoreOption(int argc, const char **argv, int &i, Json::Value &updates);

// Appends `value` to the array `updates[key]`. Anything else there (a
// "--ctl" value) is replaced by a new array, as a later option replaces an
// earlier one.
void appendListOption(const char *key, const char *value, Json::Value &updates);

// Appends `address`, the value of `option`, to the array `updates[key]`.
// Ends the process with the option's message when the address is neither a
// "unix:" nor a "tcp://" one, or when the array already holds `limit` items.
void appendAddressOption(const char *option, const char *key, const char *address,
	unsigned int limit, Json::Value &updates);

// Appends an "--authorize" value to the array `updates[key]`. Ends the
// process unless it has 2 or 3 ":"-separated fields; the fields themselves
// are the schema's to check.
void appendAuthorizationOption(const char *key, const char *description,
	Json::Value &updates);

// Prints the help text to standard output.
void coreUsage();

} // namespace Core

#endif
