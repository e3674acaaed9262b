/*
 * Plays the server end of a Unix socket on a background thread, for one client at a time. The
 * thread waits for a connection, reads up to the empty line that ends the head, records it, checks
 * the password and then answers from the script. Its waits for input go through waitReadable(),
 * which also watches a stop pipe, so the destructor can end them by writing one byte. The recorded
 * heads and the count of passed descriptors are shared with the test's thread under the mutex.
 */
#include "FakeWatchdog.h"
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>
#include <boost/algorithm/string.hpp>
#include <IOTools/MessageIO.h>
#include <IOTools/Sockets.h>

namespace ApiServerUtilsTest {

const char FakeWatchdog::UNAUTHORIZED_RESPONSE[] =
	"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n";

FakeWatchdog::FakeWatchdog(const std::string &socketPath, const Script &_script)
	: script(_script),
	  listenFd(createUnixServer(socketPath))
{
	if (pipe(stopPipe) != 0) {
		throw std::runtime_error("pipe() failed");
	}
	// Started last, because the thread uses the listening socket and the stop pipe at once.
	thread = std::thread(&FakeWatchdog::threadMain, this);
}

FakeWatchdog::~FakeWatchdog() {
	char c = 'x';
	if (write(stopPipe[1], &c, 1) != 1) {
		abort();
	}
	thread.join();
	// Closed only after the join, since the thread may poll these descriptors until it ends.
	close(listenFd);
	close(stopPipe[0]);
	close(stopPipe[1]);
}

std::vector<std::string>
FakeWatchdog::heads() const {
	std::lock_guard<std::mutex> lock(mutex);
	return receivedHeads;
}

unsigned int
FakeWatchdog::fdsPassed() const {
	std::lock_guard<std::mutex> lock(mutex);
	return passed;
}

bool
FakeWatchdog::waitReadable(int fd) {
	struct pollfd fds[2] = { { fd, POLLIN, 0 }, { stopPipe[0], POLLIN, 0 } };
	while (true) {
		int ret = poll(fds, 2, -1);
		if (ret == -1 && errno == EINTR) {
			continue;
		}
		// The stop byte is never read, so once it is written later waits fail too, even when fd
		// itself is readable.
		return ret > 0 && fds[1].revents == 0;
	}
}

void
FakeWatchdog::threadMain() {
	while (waitReadable(listenFd)) {
		int fd = accept(listenFd, nullptr, nullptr);
		if (fd != -1) {
			serve(fd);
			close(fd);
		}
	}
}

bool
FakeWatchdog::passwordAccepted(const std::string &head) const {
	if (script.password.empty()) {
		return true;
	}
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	for (std::string line: lines) {
		boost::trim_right_if(line, boost::is_any_of("\r"));
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos
		 && boost::iequals(line.substr(0, colon), "Fd-Passing-Password"))
		{
			return boost::trim_copy(line.substr(colon + 1)) == script.password;
		}
	}
	return false;
}

void
FakeWatchdog::serve(int fd) {
	std::string head;
	char buf[4096];
	while (head.find("\r\n\r\n") == std::string::npos) {
		if (!waitReadable(fd)) {
			return;
		}
		ssize_t ret = read(fd, buf, sizeof(buf));
		if (ret <= 0) {
			return;
		}
		head.append(buf, ret);
	}
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Recorded before the password check, so a refused request shows up in heads() as well.
		receivedHeads.push_back(head);
	}

	if (!passwordAccepted(head)) {
		ssize_t ignored = write(fd, UNAUTHORIZED_RESPONSE, sizeof(UNAUTHORIZED_RESPONSE) - 1);
		(void) ignored;
	} else if (script.silent) {
		// Until the client closes (readable at EOF) or the fake stops.
		waitReadable(fd);
	} else {
		ssize_t ret = write(fd, script.response.data(), script.response.size());
		if (ret == (ssize_t) script.response.size() && script.fdToPass != -1) {
			try {
				unsigned long long timeout = 5000000;
				writeFileDescriptorWithNegotiation(fd, script.fdToPass, &timeout);
				std::lock_guard<std::mutex> lock(mutex);
				passed++;
			} catch (const std::exception &) {
				// The test sees that nothing was passed.
			}
		}
	}
}

} // namespace ApiServerUtilsTest
