// The pool's abort-long-running-connections callback: when a process is
// detached or the pool shuts down, every controller disconnects the
// upgraded clients that run on it, each on its own loop.
#ifndef _CORVANE_CORE_LONG_RUNNING_CONNECTIONS_ABORT_H_
#define _CORVANE_CORE_LONG_RUNNING_CONNECTIONS_ABORT_H_

#include "Core/ApplicationPool/Process.h"

namespace Core {

// Any thread (the pool calls it under its lock): only posts work.
void abortLongRunningConnections(const ApplicationPool2::ProcessPtr &process);

} // namespace Core

#endif
