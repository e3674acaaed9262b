// How the pool's background collectors write a sleep time in their log
// lines: seconds in fixed notation with exactly three decimals ("1.500").
#ifndef _CORVANE_APPLICATION_POOL_COLLECTOR_SLEEP_TEXT_H_
#define _CORVANE_APPLICATION_POOL_COLLECTOR_SLEEP_TEXT_H_

#include <cstdio>
#include <string>
#include <boost/cstdint.hpp>

namespace ApplicationPool2 {

inline std::string
sleepTimeText(boost::uint64_t usec) {
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "%.3f", usec / 1000000.0);
	return buffer;
}

} // namespace ApplicationPool2

#endif
