// General utilities: escaping for XML reports and shell command lines, the
// parser of symbolic file-mode strings ("u=rwx,g=rx,o=x"), the temporary
// directory, the host name, signal names, a runner that logs a function's
// exceptions and an empty function for debuggers.
//
// Free functions without state; any thread may call them.
#ifndef _CORVANE_UTILS_H_
#define _CORVANE_UTILS_H_

#include <sys/types.h>
#include <string>
#include <boost/function.hpp>

#include <StaticString.h>

// Every byte outside A..z (0x41-0x7A), the digits and "/ _.:+-" becomes
// "&#<decimal>;".
std::string escapeForXml(const StaticString &input);

// A word that a POSIX shell reads back as `input`: "''" for the empty text,
// a line feed as "'\n'", other special bytes behind a backslash.
std::string escapeShell(const StaticString &input);

// The permission bits of a comma-separated list of clauses: "u=", "g=" or
// "o=" followed by any of "rwx" ("s" too, except for "o"), or "+t" for the
// sticky bit. Bits are only ever added. Throws InvalidModeStringException.
mode_t parseModeString(const StaticString &mode);

// $TMPDIR when set and not empty, otherwise the build's default. Not a copy:
// owned by the environment or the program.
const char *getSystemTempDir();

// Throws SystemException when the name cannot be queried.
std::string getHostName();

// "SIGHUP" .. "SIGTERM" for 1 to 15, otherwise the number in decimal.
std::string getSignalName(int signo);

// Calls `func`. An exception of the system's family is logged with its
// backtrace at level error; then the process aborts when `toAbort`,
// otherwise this returns normally. Thread interruption and foreign
// exceptions pass through.
void runAndPrintExceptions(const boost::function<void ()> &func, bool toAbort = true);

// Does nothing: a fixed place for a debugger to stop.
void breakpoint();

#endif /* _CORVANE_UTILS_H_ */
