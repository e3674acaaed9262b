/*
 * Maps a configuration text to a benchmark mode by comparing it with the known names in turn. An
 * unmatched text stays distinguishable from an empty one, so a caller can reject it.
 */
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

ControllerBenchmarkMode
parseControllerBenchmarkMode(const StaticString &mode) {
	if (mode.empty()) {
		return BM_NONE;
	} else if (mode == "after_accept") {
		return BM_AFTER_ACCEPT;
	} else if (mode == "before_checkout") {
		return BM_BEFORE_CHECKOUT;
	} else if (mode == "after_checkout") {
		return BM_AFTER_CHECKOUT;
	} else if (mode == "response_begin") {
		return BM_RESPONSE_BEGIN;
	} else {
		return BM_UNKNOWN;
	}
}

} // namespace Core
