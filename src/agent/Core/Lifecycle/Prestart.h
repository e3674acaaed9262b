// Application prestart: two seconds after start-up, a background thread
// runs the installation's "prespawn" helper once per configured URL, so
// that those applications are spawned before their first request.
#ifndef _CORVANE_CORE_PRESTART_H_
#define _CORVANE_CORE_PRESTART_H_

#include <string>
#include <vector>
#include <ResourceLocator.h>

namespace Core {

// Start-up step: starts the prestarter thread (workingObjects'
// prestarterThread, interrupted and joined by the clean-up).
void prestartWebApps();

// The thread's work: sleeps 2 s, then for each non-empty URL runs
// `ruby <helper-scripts>/prespawn URL` and sleeps 1 s. An interruption
// ends it at any point, killing a running command.
void prestartWebApps(const ResourceLocator &locator, const std::string &ruby,
	const std::vector<std::string> &urls);

} // namespace Core

#endif
