// The first steps of the watchdog after its configuration is read: a new
// session or a daemonised background process, the pid file, the start-up
// report file (opened while the starting privileges last), the working
// directory for the clean-up pid files, and lowering the privileges to the
// configured user. The watchdog runs them once, in the order declared here.
//
// Each takes the watchdog's configuration as its effective values (a JSON
// object such as ConfigKit::Store::inspectEffectiveValues() gives, or any
// object holding the keys it reads) and throws on failure; several change
// the state of the whole process. Main thread, before any other thread.
#ifndef _CORVANE_WATCHDOG_PROCESS_PREPARATION_H_
#define _CORVANE_WATCHDOG_PROCESS_PREPARATION_H_

#include <string>
#include <sys/types.h>
#include <json/json.h>

namespace Watchdog {

// When "setsid" is true, makes the process a session leader (a failure,
// such as already being one, is ignored).
void maybeSetsid(const Json::Value &config);

// When "daemonize" is true, forks: the parent waits until the child serves
// (exit status 0) or has failed (status 1; the child told the starter's
// standard error why), the child becomes a session leader with standard
// input on /dev/null and returns. Throws SystemException "Cannot fork".
void maybeDaemonize(const Json::Value &config);

// Puts /dev/null on descriptor 0; does nothing when it cannot be opened.
void redirectStdinToNull();

// The pid in the pid file at `path` (its leading decimal number, when > 0),
// or 0 when there is none. Never follows a symbolic link.
pid_t readPidFile(const std::string &path);

// When "watchdog_pid_file" names a live process other than this one, throws
// RuntimeException "Another watchdog (PID <pid>) is already running with
// the pid file <path>". Runs first, before anything is changed.
void refuseIfAnotherWatchdogRuns(const Json::Value &config);

// When "watchdog_pid_file" is not null, writes the process id in decimal,
// without a line break, into that file (mode 0644). The file is opened
// without following a symbolic link and must be a regular file owned by the
// effective user, with no other hard link; only then is it truncated. Throws FileSystemException
// "Cannot create PID file <path>".
void createPidFile(const Json::Value &config);

// When "startup_report_file" is not null, opens it for writing, empty and
// with mode 0600, under the same rules as the pid file, and returns the
// descriptor (logged with the purpose "WorkingObjects: startupReportFile");
// -1 when no report file is configured. The caller owns the descriptor.
// Throws FileSystemException "Cannot open report file <path>".
int openStartupReportFile(const Json::Value &config);

// Changes the working directory to the directory of the first path of
// "pidfiles_to_delete_on_exit", so that those files stay reachable by
// their base names after the privileges are lowered. A path directly
// below "/" or without any "/" leaves the working directory unchanged.
// Throws RuntimeException "Cannot change working directory to <directory>".
void chdirToTmpDir(const Json::Value &config);

// When running as root and "user" is a non-empty text, takes that user's
// uid, primary gid and supplementary groups, makes the process dumpable
// again and sets USER, HOME and UID for the agents. Logs a warning when
// "user" equals "default_user". Throws NonExistentUserException
// "Operating system user '<user>' does not exist" or SystemException.
void lowerPrivilege(const Json::Value &config);

} // namespace Watchdog

#endif /* _CORVANE_WATCHDOG_PROCESS_PREPARATION_H_ */
