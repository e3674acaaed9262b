// The temp-dir-toucher's own texts, byte for byte as its users see them.
// Every error goes to standard error and begins with ERROR_PREFIX; the
// user-lookup message lacks the ": " after the prefix, as it always has.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_MESSAGES_H_
#define _CORVANE_TEMP_DIR_TOUCHER_MESSAGES_H_

namespace TempDirToucher {

#define TDT_ERROR "*** TempDirToucher error"

// Usage, printed to standard output when no directory is given.
const char USAGE_TEXT[] =
	"Usage: CorvaneAgent temp-dir-toucher <DIRECTORY> [OPTIONS...]\n"
	"Touches everything in a directory every 30 minutes, to prevent /tmp cleaners from removing the directory.\n"
	"\n"
	"Options:\n"
	"  --cleanup           Remove directory on exit\n"
	"  --nginx-pid PID     Optional PID to wait for before cleanup\n"
	"  --daemonize         Daemonize into background\n"
	"  --interval SECONDS  Customize interval\n"
	"  --pid-file PATH     Save PID into the given file\n"
	"  --log-file PATH     Use the given log file\n"
	"  --verbose           Print debugging messages\n";

// Argument parsing.
const char MSG_INTERVAL_REQUIRES_ARGUMENT[] = TDT_ERROR ": --interval requires an argument\n";
const char MSG_NGINX_PID_REQUIRES_ARGUMENT[] =
	TDT_ERROR ": --nginx-pid requires the nginx master process pid as an argument\n";
// %s: the option.
const char MSG_OPTION_REQUIRES_ARGUMENT[] = TDT_ERROR ": %s requires an argument\n";
const char MSG_UNRECOGNIZED_ARGUMENT[] = TDT_ERROR ": unrecognized argument %s\n";
// Name, error text, errno.
const char MSG_CANNOT_LOOKUP_USER[] =
	TDT_ERROR "Cannot lookup user information for user %s, %s (errno %d)\n";

// Start-up.
const char MSG_CANNOT_OPEN_LOG_FILE[] = TDT_ERROR ": cannot open log file %s for writing: %s (errno %d)\n";
const char MSG_CANNOT_DUP2[] = TDT_ERROR ": cannot dup2(%d, %d): %s (errno %d)\n";
const char MSG_CANNOT_CREATE_PIPE[] = TDT_ERROR ": cannot create a pipe: %s (errno %d)\n";
const char MSG_CANNOT_GET_PIPE_FLAGS[] = TDT_ERROR ": cannot set pipe to non-blocking mode: "
	"cannot get file descriptor flags. Error: %s (errno %d)\n";
const char MSG_CANNOT_SET_PIPE_FLAGS[] = TDT_ERROR ": cannot set pipe to non-blocking mode: "
	"cannot set file descriptor flags. Error: %s (errno %d)\n";
const char MSG_DAEMON_CANNOT_FORK[] = TDT_ERROR ": cannot fork: %s (errno=%d)\n";
const char MSG_DAEMON_CANNOT_CHDIR[] = TDT_ERROR ": cannot change working directory to /: %s (errno=%d)\n";
const char MSG_CANNOT_OPEN_PID_FILE[] = TDT_ERROR ": cannot open PID file %s for writing\n";
const char MSG_CANNOT_CHMOD_PID_FILE[] = TDT_ERROR ": cannot change permissions on pid file %s, "
	"process may remain after corvane shutdown: %s (errno %d)\n";

// User id switching; %d: the user id being set.
const char MSG_CANNOT_SWITCH_FOR_SLEEPING[] =
	TDT_ERROR ": cannot set effective user to %d for sleeping: %s (errno %d)\n";
const char MSG_CANNOT_SWITCH_FOR_TOUCHING[] =
	TDT_ERROR ": cannot set effective user to %d for touching files: %s (errno %d)\n";

// Commands run on the directory.
const char MSG_CANNOT_CHDIR[] = TDT_ERROR ": cannot change working directory to %s: %s (errno %d)\n";
// The commands' failure texts keep the names that readers of the log know
// ("/bin/sh", "find ... | xargs touch", "rm -rf"), whatever program runs.
const char MSG_CANNOT_EXECUTE[] = TDT_ERROR ": cannot execute /bin/sh: %s (errno %d)\n";
const char MSG_CANNOT_FORK[] = TDT_ERROR ": cannot fork: %s (errno %d)\n";
const char MSG_CANNOT_WAIT_FOR_TOUCH[] = TDT_ERROR ": unable to wait for shell command 'find %s | xargs touch'\n";
const char MSG_TOUCH_FAILED[] = TDT_ERROR ": shell command 'find %s | xargs touch' failed with exit status %d\n";
const char MSG_CANNOT_WAIT_FOR_REMOVE[] = TDT_ERROR ": unable to wait for shell command 'rm -rf %s'\n";
const char MSG_REMOVE_FAILED[] = TDT_ERROR ": shell command 'rm -rf %s' failed with exit status %d\n";

// Sleeping.
const char MSG_CANNOT_SELECT[] = TDT_ERROR ": cannot select(): %s (errno %d)\n";

// Any other failure (such as an unreadable working directory); %s: its message.
const char MSG_UNEXPECTED_ERROR[] = TDT_ERROR ": %s\n";

// Progress messages of --verbose, printed to standard output.
const char VERBOSE_STARTED[] = "TempDirToucher started";
const char VERBOSE_DIRECTORY_GONE[] = "Directory no longer exists, exiting";
const char VERBOSE_TOUCHING[] = "Touching directory";
const char VERBOSE_CLEANING_UP[] = "Cleaning up directory";

#undef TDT_ERROR

} // namespace TempDirToucher

#endif
