#include "TempDirToucher/Report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace TempDirToucher {

void
printError(const char *format, ...) {
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
}

void
fail(const char *format, ...) {
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
	exit(1);
}

void
failInChild(const char *format, ...) {
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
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
