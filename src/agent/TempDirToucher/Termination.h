// How a termination signal ends the temp-dir-toucher's sleep: SIGINT and
// SIGTERM write one byte to a pipe whose read end the sleep waits on. A
// SIGHUP makes the next SIGINT or SIGTERM be ignored instead (once).
//
// Process-wide state for the signal handlers; set up once on the main
// thread. Children started with runCommand() close both pipe ends.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_TERMINATION_H_
#define _CORVANE_TEMP_DIR_TOUCHER_TERMINATION_H_

namespace TempDirToucher {

// Creates the pipe with a non-blocking write end. Exits with status 1 on
// failure.
void createTerminationPipe();
// REQUIRES: createTerminationPipe(). Installs the handlers of SIGINT,
// SIGTERM and SIGHUP, with system calls restarted after them.
void installTerminationHandlers();
// Waits up to `seconds`. True when a termination signal arrived, false after
// the time-out. Exits with status 1 when waiting fails.
bool sleepUnlessTerminated(int seconds);

} // namespace TempDirToucher

#endif
