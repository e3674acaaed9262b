// The core agent's command line: `CorvaneAgent core <OPTIONS...> [APP
// DIRECTORY]`. parseCoreOption() turns one option into configuration
// updates under the core schema's keys (Core/CoreSchema.h); the watchdog
// uses it too for the core options it passes on. coreUsage() prints the
// help.
//
// Main thread only, during start-up: errors print to standard error and
// end the process with status 1.
#ifndef _CORVANE_CORE_CORE_OPTIONS_H_
#define _CORVANE_CORE_CORE_OPTIONS_H_

#include <json/json.h>

namespace Core {

// Looks at argv[i]. An option of the core: stores its value in `updates`,
// advances `i` past it and its argument and returns true. Another argument
// beginning with "-": returns false and changes nothing. Anything else is
// the application directory (stored; `i` advances by 1; true). Ends the
// process on a missing option argument or an invalid value.
bool parseCoreOption(int argc, const char **argv, int &i, Json::Value &updates);

// Prints the help text to standard output.
void coreUsage();

} // namespace Core

#endif
