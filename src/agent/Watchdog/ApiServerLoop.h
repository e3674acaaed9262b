// Creating the watchdog API server's listen sockets and starting and
// stopping its event loop; main thread only.
#ifndef _CORVANE_WATCHDOG_API_SERVER_LOOP_H_
#define _CORVANE_WATCHDOG_API_SERVER_LOOP_H_

#include <StaticString.h>
#include "Watchdog/WorkingObjects.h"

namespace Watchdog {

// A listen socket on `address`, world-readable and writable for a Unix
// address. Refuses (RuntimeException "... address in use") a Unix socket
// file where a live server answers rather than removing it; warns about a
// TCP address beyond loopback, where Basic credentials travel in clear.
int createApiServerSocket(const StaticString &address);

// Starts the event loop on a thread named "Main event loop".
void startApiServerLoop(WorkingObjects &wo);

// Shuts the server down (disconnecting its clients), stops the event loop
// and closes the listen sockets. Harmless when nothing was started.
void stopApiServerLoop(WorkingObjects &wo);

} // namespace Watchdog

#endif
