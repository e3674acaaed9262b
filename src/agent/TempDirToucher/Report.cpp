/*
 * Formats messages with vfprintf() and, in the failing variants, ends the process afterwards.
 */
#include "TempDirToucher/Report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace TempDirToucher {

// A macro, since va_start() must run in the variadic function itself.
#define PRINT_TO_STDERR(format) \
	do { \
		va_list ap; \
		va_start(ap, format); \
		vfprintf(stderr, format, ap); \
		va_end(ap); \
	} while (false)

void
printError(const char *format, ...) {
	PRINT_TO_STDERR(format);
}

void
fail(const char *format, ...) {
	PRINT_TO_STDERR(format);
	exit(1);
}

void
failInChild(const char *format, ...) {
	PRINT_TO_STDERR(format);
	// _exit() does not flush stdio buffers.
	fflush(stderr);
	_exit(1);
}

void
printVerbose(bool verbose, const char *line) {
	if (verbose) {
		printf("%s\n", line);
	}
}

} // namespace TempDirToucher
