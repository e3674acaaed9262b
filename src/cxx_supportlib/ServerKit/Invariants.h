// Checks of the server kit's internal invariants. A broken one is a
// programming error: it is logged at crit as "[BUG] Expected <expression>
// to be <expected>, got <actual>", recorded for the crash report, and the
// process aborts. Checked in every build.
#ifndef _CORVANE_SERVER_KIT_INVARIANTS_H_
#define _CORVANE_SERVER_KIT_INVARIANTS_H_

#include <LoggingKit/Logging.h>

// `expected` is written as given in the source: pass plain numbers.
#define SKIT_ASSERT_EQ(expr, expected) \
	do { \
		if ((expr) != (expected)) { \
			P_BUG("Expected " #expr " to be " #expected ", got " << (expr)); \
		} \
	} while (false)

#endif
