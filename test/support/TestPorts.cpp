#include "TestPorts.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

namespace {

const unsigned int FIRST_PORT = 10000;
const unsigned int WINDOW_SIZE = 100;
const unsigned int WINDOWS = 100;

// Binds the abstract socket that stands for window `index`; the descriptor
// stays open (and the window ours) until the process ends.
bool
claimWindow(unsigned int index) {
#ifdef __linux__
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd == -1) {
		return false;
	}
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	int len = snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1,
		"corvane-test-ports-%u", FIRST_PORT + index * WINDOW_SIZE);
	socklen_t size = (socklen_t) (offsetof(struct sockaddr_un, sun_path) + 1 + len);
	if (bind(fd, (struct sockaddr *) &addr, size) == -1) {
		close(fd);
		return false;
	}
	return true;
#else
	(void) index;
	return true;
#endif
}

PortWindow
claimOwnWindow() {
	unsigned int start = (unsigned int) getpid() % WINDOWS;
	for (unsigned int i = 0; i < WINDOWS; i++) {
		unsigned int index = (start + i) % WINDOWS;
		if (claimWindow(index)) {
			return { FIRST_PORT + index * WINDOW_SIZE,
				FIRST_PORT + (index + 1) * WINDOW_SIZE - 1 };
		}
	}
	// Every window taken: share one rather than fail every test.
	return { FIRST_PORT + start * WINDOW_SIZE, FIRST_PORT + (start + 1) * WINDOW_SIZE - 1 };
}

// Claimed while the executable starts, before any test runs.
const PortWindow window = claimOwnWindow();

} // anonymous namespace

PortWindow
ownPortWindow() {
	return window;
}

Json::Value
ownPortRangeConfig() {
	Json::Value config(Json::objectValue);
	config["min_port_range"] = window.first;
	config["max_port_range"] = window.last;
	return config;
}

} // namespace TestSupport
