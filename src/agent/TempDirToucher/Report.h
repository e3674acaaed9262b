// Printing the temp-dir-toucher's messages. Single-threaded: called from
// the agent's only thread, or from a forked child before it executes.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_REPORT_H_
#define _CORVANE_TEMP_DIR_TOUCHER_REPORT_H_

namespace TempDirToucher {

// Prints the message (a format from Messages.h) to standard error.
void printError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints the message to standard error and exits the process with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As fail(), but with _exit(): for a forked child, which must not run the
// parent's exit handlers.
[[noreturn]] void failInChild(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints the line to standard output when `verbose`.
void printVerbose(bool verbose, const char *line);

} // namespace TempDirToucher

#endif
