// What the person or program that started the watchdog by hand sees of its
// start-up: every start-up error on the standard error it was started with
// (the logging kit points descriptor 2 at the log file as soon as one is
// configured), and, when the watchdog daemonises, the exit status of the
// starting process, which waits until the background watchdog serves or
// has failed. Both end once the watchdog serves: from then on it speaks
// through its log only. Main thread.
#ifndef _CORVANE_WATCHDOG_STARTER_CHANNEL_H_
#define _CORVANE_WATCHDOG_STARTER_CHANNEL_H_

#include <string>

namespace Watchdog {

// Keeps a copy of descriptor 2 as the process got it. Call before the
// logging kit is configured.
void keepStarterStderr();

// Writes `text` and a line break to the starter's standard error, unless
// the log goes there anyway or the watchdog already serves.
void tellStarter(const std::string &text);

// Forks for daemonising. Returns in the child (the background watchdog);
// the parent waits until the child reports readiness (exit status 0) or
// ends or gives up its start (status 1), and exits. Throws SystemException
// "Cannot fork" or "Cannot create a pipe".
void forkAndWaitForReadiness();

// The watchdog serves: a waiting parent exits with status 0, and the
// starter's standard error is let go.
void reportReadyToStarter();

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_STARTER_CHANNEL_H_ */
