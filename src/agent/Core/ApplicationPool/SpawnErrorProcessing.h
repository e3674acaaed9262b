// What a group's spawner thread does once for every spawn that failed with
// a SpawnException, before the error goes to the waiting requests: give
// the error an id, save a detailed error page to a temporary file, log the
// failure, and start the "spawn_failed" hook scripts.
//
// Runs without the pool lock; takes only the context's agentConfigSyncher
// (briefly) and its error-page list lock. The hook thread runs on its own
// and may outlive the call.
#ifndef _CORVANE_APPLICATION_POOL_SPAWN_ERROR_PROCESSING_H_
#define _CORVANE_APPLICATION_POOL_SPAWN_ERROR_PROCESSING_H_

#include <string>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/Options.h>
#include <Core/SpawningKit/Exceptions.h>

namespace ApplicationPool2 {

// Sets a new id (8 lower-case hexadecimal digits) on `e`, writes the page
// to "<temp dir>/corvane-error-XXXXXX.html" (owner-only; the context keeps
// only its newest pages, and with a limit of 0 none is written), logs at
// error level
//   "Could not spawn process for application " appRoot ": " message
//   "  Error ID: " id
//   "  Error details saved to: " path   (only when the page was saved)
// and, with a configuration set in the context, starts the "spawn_failed"
// hooks with CORVANE_APP_ROOT, CORVANE_APP_GROUP_NAME,
// CORVANE_ERROR_MESSAGE and CORVANE_ERROR_ID. A SystemException while
// rendering or saving is logged as "Cannot render an error page: " and
// the rest goes on; other renderer exceptions reach the caller.
void processAndLogNewSpawnException(SpawningKit::SpawnException &e,
	const Options &options, Context *context);

} // namespace ApplicationPool2

#endif
