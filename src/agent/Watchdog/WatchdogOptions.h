// The watchdog's command line: `CorvaneAgent watchdog [options...]`, used
// when it is not started with a feedback channel. parseOptions() turns the
// arguments into one document of the watchdog schema's keys
// (Watchdog/WatchdogSchema.h) and applies it to the store; core options
// between "--BC" and "--EC" are parsed by the core's own parser
// (Core/Config/Options.h) and stored under the watchdog's names for the core's
// keys. usage() prints the help text.
//
// Main thread only, during start-up: every error prints a message and ends
// the process with status 1 (help: status 0).
#ifndef _CORVANE_WATCHDOG_WATCHDOG_OPTIONS_H_
#define _CORVANE_WATCHDOG_WATCHDOG_OPTIONS_H_

#include <ConfigKit/Store.h>

namespace Watchdog {

// Reads argv[2] onwards. Option errors go to standard error; a document
// that the schema refuses is logged as "*** Error in options: " and the
// errors. REQUIRES: `store` is over a Watchdog::Schema.
void parseOptions(int argc, const char **argv, ConfigKit::Store &store);

// Prints the help text to standard output.
void usage();

} // namespace Watchdog

#endif
