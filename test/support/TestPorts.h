// The TCP ports that this test executable gives to the applications it
// spawns. A spawning context starts its port search at the lowest port of
// its range, so the contexts of test executables that run at the same time
// would all hand out the same ports, and an application would find its port
// taken by another executable's between the search and its bind. Each
// executable therefore claims a window of ports of its own when it starts,
// below the system's ephemeral ports (from 32768 on Linux) and apart from the
// 5000 onwards of cores started with the default range.
//
// The claim is an abstract Unix socket named after the window, bound for the
// life of the process: it disappears with the process, leaves no file, and
// is taken before any test counts its descriptors. Any thread.
#ifndef _CORVANE_TEST_PORTS_H_
#define _CORVANE_TEST_PORTS_H_

#include <json/json.h>

namespace TestSupport {

struct PortWindow {
	unsigned int first;
	unsigned int last;
};

// This executable's window.
PortWindow ownPortWindow();

// {"min_port_range": first, "max_port_range": last}: the initial
// configuration of a spawning context that uses the window.
Json::Value ownPortRangeConfig();

} // namespace TestSupport

#endif
