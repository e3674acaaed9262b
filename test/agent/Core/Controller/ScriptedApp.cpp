/*
 * Serves scripted HTTP answers from one accepting thread plus one thread for each connection. A
 * connection's thread reads a request head, looks its path up in the scripts, sends the bytes
 * found there or a 404, and then acts on the ending. One mutex guards the scripts, the open
 * descriptors and the thread list, while 50 ms polls let idle threads notice the stop flag.
 */
#include "ScriptedApp.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <IOTools/Sockets.h>

namespace ControllerTest {

using namespace std;

ScriptedApp::ScriptedApp() {
	listenFd = createTcpServer("127.0.0.1", 0, 0, __FILE__, __LINE__);
	struct sockaddr_in addr;
	socklen_t len = sizeof(addr);
	getsockname(listenFd, (struct sockaddr *) &addr, &len);
	port = ntohs(addr.sin_port);
	acceptor = thread([this]() { acceptLoop(); });
}

ScriptedApp::~ScriptedApp() {
	stopping = true;
	// The acceptor goes first, so that no connection or thread is added while the lists are walked
	// below.
	acceptor.join();
	{
		lock_guard<mutex> l(lock);
		for (int fd: connections) {
			// Wakes a thread blocked in a write.
			shutdown(fd, SHUT_RDWR);
		}
	}
	// Joined without the lock, because each thread takes it on its way out to remove its
	// descriptor.
	for (thread &t: threads) {
		t.join();
	}
	::close(listenFd);
}

void
ScriptedApp::script(const string &path, const string &bytes, Ending ending) {
	lock_guard<mutex> l(lock);
	scripts[path] = Script { bytes, ending };
}

void
ScriptedApp::acceptLoop() {
	while (!stopping) {
		struct pollfd pfd = { listenFd, POLLIN, 0 };
		if (poll(&pfd, 1, 50) != 1) {
			continue;
		}
		int fd = accept(listenFd, NULL, NULL);
		if (fd == -1) {
			continue;
		}
		acceptCount++;
		lock_guard<mutex> l(lock);
		connections.push_back(fd);
		threads.emplace_back([this, fd]() { serve(fd); });
	}
}

string
ScriptedApp::address() const {
	return "tcp://127.0.0.1:" + to_string(port);
}

bool
ScriptedApp::readRequestPath(int fd, string &path) {
	string head;
	while (!stopping) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		if (poll(&pfd, 1, 50) != 1) {
			continue;
		}
		char c;
		// One byte at a time, so that whatever follows the head stays in the socket for the next
		// head or for ECHO_INPUT.
		if (::read(fd, &c, 1) != 1) {
			return false;
		}
		head.append(1, c);
		if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
			// For "GET /c HTTP/1.1" the path starts at 4 and the next space is at 6, which gives
			// "/c".
			size_t start = head.find(' ') + 1;
			path = head.substr(start, head.find(' ', start) - start);
			requestCount++;
			return true;
		}
	}
	return false;
}

void
ScriptedApp::serve(int fd) {
	string path;
	bool open = true;
	unsigned int served = 0;
	while (open && readRequestPath(fd, path)) {
		if (served++ > 0 && closesKeptConnections) {
			break;
		}
		Script s;
		{
			lock_guard<mutex> l(lock);
			auto it = scripts.find(path);
			if (it == scripts.end()) {
				s = Script { "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", KEEP };
			} else {
				s = it->second;
			}
		}
		size_t done = 0;
		while (done < s.bytes.size()) {
			ssize_t n = send(fd, s.bytes.data() + done, s.bytes.size() - done, MSG_NOSIGNAL);
			if (n <= 0) {
				break;
			}
			done += n;
		}
		if (s.ending == RESET) {
			usleep(100000);
			// Lingering for zero seconds makes the close send a reset; the sleep before it gives
			// the peer time to read the bytes.
			struct linger lg = { 1, 0 };
			setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
			open = false;
		} else if (s.ending == CLOSE) {
			open = false;
		} else if (s.ending == ECHO_INPUT) {
			char buf[4096];
			ssize_t n;
			while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
				send(fd, buf, n, MSG_NOSIGNAL);
			}
			open = false;
		}
	}
	// Held until after the close, so that the destructor cannot shut down a descriptor number that
	// is already reused.
	lock_guard<mutex> l(lock);
	for (auto it = connections.begin(); it != connections.end(); it++) {
		if (*it == fd) {
			connections.erase(it);
			break;
		}
	}
	::close(fd);
}

} // namespace ControllerTest
