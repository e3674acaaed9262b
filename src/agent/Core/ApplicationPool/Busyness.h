// The busyness measure by which routing compares processes and sockets.
// A sort key only: lower is less busy. Pure; any thread.
#ifndef _CORVANE_APPLICATION_POOL_BUSYNESS_H_
#define _CORVANE_APPLICATION_POOL_BUSYNESS_H_

#include <boost/cstdint.hpp>

namespace ApplicationPool2 {

// With a positive `concurrency`: sessions scaled so that a full socket or
// process gives 2147483647 (INT_MAX), as does one beyond its concurrency,
// and a half-used one about half that.
// With unlimited (0) or unknown (-1) concurrency: `sessions` itself.
inline int
calculateBusyness(int sessions, int concurrency) {
	if (concurrency > 0) {
		double busyness = (double) ((boost::int64_t) sessions * 2147483647)
			/ (double) concurrency;
		// More sessions than the concurrency (it can be lowered while
		// sessions are open) is as busy as full: converting a larger
		// double to int is undefined and wraps to the least busy value.
		return busyness >= 2147483647.0 ? 2147483647 : (int) busyness;
	} else {
		return sessions;
	}
}

// Whether no further session fits: only with a positive concurrency.
inline bool
calculateTotallyBusy(int sessions, int concurrency) {
	return concurrency > 0 && sessions >= concurrency;
}

} // namespace ApplicationPool2

#endif
