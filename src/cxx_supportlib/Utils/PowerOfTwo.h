// Rounding up to powers of two, for containers that size their storage in
// them. Stateless; any thread.
#ifndef _CORVANE_POWER_OF_TWO_H_
#define _CORVANE_POWER_OF_TWO_H_

#include <boost/cstdint.hpp>

// The smallest power of two not below `v` (1 for 1). REQUIRES: 1 <= v <= 2^31.
inline boost::uint32_t
nextPowerOf2(boost::uint32_t v) {
	v--;
	v |= v >> 1;
	v |= v >> 2;
	v |= v >> 4;
	v |= v >> 8;
	v |= v >> 16;
	v++;
	return v;
}

#endif
