// The benchmark modes of the request controller: where, if anywhere, a
// controller answers a request with its fixed benchmark response instead of
// serving it, so that the cost of the steps before that point can be
// measured. Chosen by the "benchmark_mode" configuration key.
#ifndef _CORVANE_CORE_CONTROLLER_BENCHMARK_MODE_H_
#define _CORVANE_CORE_CONTROLLER_BENCHMARK_MODE_H_

#include <StaticString.h>

namespace Core {

enum ControllerBenchmarkMode {
	// Normal operation.
	BM_NONE,
	// As soon as the request head has been parsed.
	BM_AFTER_ACCEPT,
	// When the session checkout would begin.
	BM_BEFORE_CHECKOUT,
	// Right after a session has been checked out.
	BM_AFTER_CHECKOUT,
	// Instead of the application's response head.
	BM_RESPONSE_BEGIN,
	// A text that names no mode; refused by the controller's schema.
	BM_UNKNOWN
};

// "" gives BM_NONE; "after_accept", "before_checkout", "after_checkout" and
// "response_begin" their modes (exact, case-sensitive); anything else
// BM_UNKNOWN.
ControllerBenchmarkMode parseControllerBenchmarkMode(const StaticString &mode);

} // namespace Core

#endif
