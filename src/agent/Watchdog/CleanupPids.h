// The clean-up pid files: processes that the web server asked the watchdog
// to end (SIGTERM) when it exits ("pidfiles_to_delete_on_exit").
//
// Each file's directory is opened while the watchdog still has its starting
// privileges; the file itself is read later through that directory, by its
// base name, never following a link. Only a regular file owned by root or
// by the user who started the watchdog counts, and only a number > 0 is a
// pid (0 or a negative number would reach whole process groups). Main
// thread, or the clean-up process.
#ifndef _CORVANE_WATCHDOG_CLEANUP_PIDS_H_
#define _CORVANE_WATCHDOG_CLEANUP_PIDS_H_

#include <string>
#include <vector>
#include <sys/types.h>
#include <json/json.h>

#include "Watchdog/WorkingObjects.h"

namespace Watchdog {

// Opens the directory of every path of "pidfiles_to_delete_on_exit",
// relative to the current directory; a directory that cannot be opened
// gives -1 (the file then gets the "Cannot open" warning later).
std::vector<WorkingObjects::CleanupPidfile> openCleanupPidfiles(const Json::Value &config);

// The pids of the files, in order, with a warning for each one without a
// usable pid. `startUid` is the user the watchdog was started as.
std::vector<pid_t> readCleanupPids(const std::vector<WorkingObjects::CleanupPidfile> &files,
	uid_t startUid);

// The leading decimal number of `text` when it is > 0, else 0.
pid_t parseCleanupPid(const std::string &text);

// SIGTERM to each pid; a failure is logged as a warning.
void killCleanupPids(const std::vector<pid_t> &pids);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_CLEANUP_PIDS_H_ */
