// The program's own assertion-failure routine. Every assert() in the process
// ends here instead of in the C library's: the failure is remembered for the
// crash report and the process aborts, which enters the abort handler.
#include <cstdio>
#include <cstdlib>

#include <LoggingKit/Logging.h>

extern "C" [[noreturn]] void
__assert_fail(const char *expression, const char *file, unsigned int line,
	const char *function) noexcept
{
	LoggingKit::lastAssertionFailure.filename = file;
	LoggingKit::lastAssertionFailure.function = function;
	LoggingKit::lastAssertionFailure.expression = expression;
	LoggingKit::lastAssertionFailure.line = line;
	fprintf(stderr, "Assertion failed! %s:%u: %s: %s\n", file, line, function, expression);
	fflush(stderr);
	abort();
}
