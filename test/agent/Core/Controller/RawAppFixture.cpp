/*
 * Serves connections one at a time on a background thread launched by start(), recording the bytes
 * of each. That thread reads the tuning fields without the lock, so set them before start(). The
 * lock guards the list of finished connections, which waitFor() polls and returns as it stands
 * when time runs out.
 */
#include "RawAppFixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <IOTools/Sockets.h>

namespace ControllerTest {

using namespace std;

RawApp::RawApp()
	: path(dir.file("app.sock"))
	{ }

void
RawApp::start() {
	listenFd = createUnixServer(path, 16, true, __FILE__, __LINE__);
	thread = std::thread([this]() {
		while (!quit) {
			struct pollfd pfd = { listenFd, POLLIN, 0 };
			// The 50 ms limit lets the loop notice `quit` when no client connects.
			if (poll(&pfd, 1, 50) <= 0) {
				continue;
			}
			int fd = accept(listenFd, nullptr, nullptr);
			if (fd != -1) {
				serve(fd);
			}
		}
	});
}

RawApp::~RawApp() {
	quit = true;
	if (thread.joinable()) {
		// Joined before the listening socket is closed, since the thread still polls it.
		thread.join();
	}
	if (listenFd != -1) {
		close(listenFd);
	}
}

void
RawApp::serve(int fd) {
	if (receiveBuffer > 0) {
		setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
	}
	Received result;
	bool paused = false, replied = false;
	char buf[16384];
	while (!quit) {
		if (pauseAfter > 0 && !paused && result.data.size() >= pauseAfter) {
			paused = true;
			usleep(pauseMsec * 1000);
		}
		if (replyAfter > 0 && !replied && result.data.size() >= replyAfter) {
			replied = true;
			(void) ::write(fd, reply.data(), reply.size());
		}
		if (closeAfter > 0 && result.data.size() >= closeAfter) {
			// Writes of the controller fail from now on, while its
			// reads see no end yet.
			shutdown(fd, SHUT_RD);
			usleep(idleMsec * 1000);
			break;
		}
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, idleMsec) <= 0) {
			break;
		}
		// Small reads until the pause keep it close to its mark: with pauseAfter 10000 and full
		// reads it starts at 12288 bytes.
		ssize_t n = read(fd, buf, paused || pauseAfter == 0 ? sizeof(buf) : 4096);
		if (n <= 0) {
			result.sawEof = n == 0;
			break;
		}
		result.data.append(buf, n);
	}
	if (!replied && !reply.empty()) {
		(void) ::write(fd, reply.data(), reply.size());
	}
	close(fd);
	lock_guard<mutex> l(lock);
	received.push_back(result);
}

vector<RawApp::Received>
RawApp::waitFor(unsigned int count) {
	auto deadline = chrono::steady_clock::now() + chrono::seconds(10);
	while (chrono::steady_clock::now() < deadline) {
		{
			lock_guard<mutex> l(lock);
			if (received.size() >= count) {
				return received;
			}
		}
		usleep(10000);
	}
	lock_guard<mutex> l(lock);
	return received;
}

} // namespace ControllerTest
