// The core's state report on SIGQUIT: thread backtraces, every controller's
// state and configuration, the mbuf statistics and the pool, on standard
// error. Each SIGQUIT starts an "Information printer" thread; the printers
// are tracked so that the clean-up can stop new ones and wait for running
// ones before it destroys what they read.
#ifndef _CORVANE_CORE_INFO_PRINTER_H_
#define _CORVANE_CORE_INFO_PRINTER_H_

#include <ev.h>

namespace Core {

// Callback of the SIGQUIT watcher, on controller thread 1's loop.
void printInfo(struct ev_loop *loop, ev_signal *watcher, int revents);
// Body of one printer thread. Reads the controllers only through runSync
// on their loops, so those loops must be running.
void printInfoInThread();
// Main thread, while the loops still run: no printer starts any more, and
// the call returns once every running printer has finished.
void stopInfoPrinters();

} // namespace Core

#endif
