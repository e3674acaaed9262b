// The busyness measure by which routing compares processes and sockets.
// A sort key only: lower is less busy. Pure; any thread.
#ifndef _CORVANE_APPLICATION_POOL_BUSYNESS_H_
#define _CORVANE_APPLICATION_POOL_BUSYNESS_H_

#include <boost/cstdint.hpp>

namespace ApplicationPool2 {

// With a positive `concurrency`: sessions scaled so that a full socket or
// process gives 2147483647 (INT_MAX) and a half-used one about half that.
// With unlimited (0) or unknown (-1) concurrency: `sessions` itself.
inline int
calculateBusyness(int sessions, int concurrency) {
	if (concurrency > 0) {
		return (int) ((double) ((boost::int64_t) sessions * 2147483647)
			/ (double) concurrency);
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
