// Drives an HTTP server on a Unix socket the way the core does: C kept-alive
// connections, each sending the next request as soon as the previous answer
// is complete, never two at a time on one connection. Every answer must end
// with the given body (the hello applications' "hello\n" after their head).
//
//     corvane_unix_http_driver SOCKET CONNECTIONS REQUESTS HEAD_FILE BODY
//
// HEAD_FILE holds the request's exact bytes. Prints the requests answered and
// the elapsed seconds; exits 1 when a connection fails or closes early.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Connection {
	int fd = -1;
	std::string received;
};

int
connectTo(const char *path) {
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
	if (fd < 0 || connect(fd, (sockaddr *) &address, sizeof(address)) != 0) {
		std::perror("connect");
		std::exit(1);
	}
	return fd;
}

void
sendAll(int fd, const std::string &data) {
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			// A short Unix-socket send with room in the buffer does not
			// happen for heads this small.
			std::perror("send");
			std::exit(1);
		}
		done += n;
	}
}

// How many complete answers `received` holds; keeps what follows the last.
size_t
takeAnswers(std::string &received, const std::string &ending) {
	size_t count = 0, from = 0, found;
	while ((found = received.find(ending, from)) != std::string::npos) {
		count++;
		from = found + ending.size();
	}
	received.erase(0, from);
	return count;
}

} // anonymous namespace

int
main(int argc, char *argv[]) {
	if (argc != 6) {
		std::fprintf(stderr, "usage: %s SOCKET CONNECTIONS REQUESTS HEAD_FILE BODY\n", argv[0]);
		return 2;
	}
	const char *path = argv[1];
	long connections = std::atol(argv[2]);
	long requests = std::atol(argv[3]);
	std::ifstream headFile(argv[4], std::ios::binary);
	std::string head((std::istreambuf_iterator<char>(headFile)), std::istreambuf_iterator<char>());
	std::string ending = std::string("\r\n\r\n") + argv[5];

	int epoll = epoll_create1(EPOLL_CLOEXEC);
	std::vector<Connection> all(connections);
	long sent = 0, answered = 0;
	auto start = std::chrono::steady_clock::now();
	for (long i = 0; i < connections && sent < requests; i++) {
		all[i].fd = connectTo(path);
		epoll_event event = {};
		event.events = EPOLLIN;
		event.data.u64 = i;
		epoll_ctl(epoll, EPOLL_CTL_ADD, all[i].fd, &event);
		sendAll(all[i].fd, head);
		sent++;
	}
	std::vector<epoll_event> events(connections);
	char buffer[65536];
	while (answered < requests) {
		int n = epoll_wait(epoll, events.data(), connections, -1);
		for (int e = 0; e < n; e++) {
			Connection &c = all[events[e].data.u64];
			ssize_t got = recv(c.fd, buffer, sizeof(buffer), 0);
			if (got <= 0) {
				if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
					continue;
				}
				std::fprintf(stderr, "a connection ended after %ld answers\n", answered);
				return 1;
			}
			c.received.append(buffer, got);
			size_t complete = takeAnswers(c.received, ending);
			answered += complete;
			if (complete > 0 && sent < requests) {
				sendAll(c.fd, head);
				sent++;
			}
		}
	}
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("%ld %.6f\n", answered, seconds);
	return 0;
}
