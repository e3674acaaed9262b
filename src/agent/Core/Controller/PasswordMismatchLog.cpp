// Core::Controller: a request whose secure-header password is wrong is
// answered "400 Security password mismatch" by the HTTP layer; it is also
// logged as a warning, naming the client, so that an operator sees a front
// with a stale password (or someone probing the socket). At most one line
// per second per listening address, shared by all controller threads, so
// that a flood of such requests cannot flood the log.
#include "Core/Controller/Controller.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <IOTools/Sockets.h>
#include <ServerKit/Errors.h>
#include <SystemTools/SystemTime.h>

namespace Core {

using namespace std;

namespace {

const unsigned long long MISMATCH_LOG_INTERVAL_USEC = 1000000;

std::mutex mismatchLogMutex;
// Listening address -> monotonic time of its last line.
std::map<string, unsigned long long> lastMismatchLogged;

// The address the client connected to: the listener.
string listenerName(int fd) {
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	if (getsockname(fd, (struct sockaddr *) &addr, &len) == -1) {
		return "an unknown address";
	}
	char host[INET6_ADDRSTRLEN] = "";
	if (addr.ss_family == AF_UNIX) {
		const struct sockaddr_un *un = (const struct sockaddr_un *) &addr;
		size_t size = len > offsetof(struct sockaddr_un, sun_path)
			? strnlen(un->sun_path, len - offsetof(struct sockaddr_un, sun_path)) : 0;
		return "unix:" + string(un->sun_path, size);
	} else if (addr.ss_family == AF_INET) {
		const struct sockaddr_in *v4 = (const struct sockaddr_in *) &addr;
		inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
		return "tcp://" + string(host) + ":" + to_string(ntohs(v4->sin_port));
	} else if (addr.ss_family == AF_INET6) {
		const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *) &addr;
		inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
		return "tcp://[" + string(host) + "]:" + to_string(ntohs(v6->sin6_port));
	}
	return "an unknown address";
}

// A TCP peer by its address, a local one by its process and user.
string peerName(int fd) {
	char address[INET6_ADDRSTRLEN];
	unsigned short port;
	if (readTcpPeerAddress(fd, address, sizeof(address), port)) {
		return string(address) + ":" + to_string(port);
	}
	struct ucred credentials;
	socklen_t size = sizeof(credentials);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
	 && credentials.pid > 0)
	{
		return "the local process " + to_string(credentials.pid) + " (uid "
			+ to_string(credentials.uid) + ")";
	}
	return "an unknown client";
}

bool mayLogMismatchOn(const string &listener) {
	unsigned long long now = SystemTime::getMonotonicUsec();
	std::lock_guard<std::mutex> l(mismatchLogMutex);
	unsigned long long &last = lastMismatchLogged[listener];
	if (last != 0 && now - last < MISMATCH_LOG_INTERVAL_USEC) {
		return false;
	}
	last = now;
	return true;
}

} // namespace


void
Controller::onRequestParseError(Client *client, Request *req) {
	if (req->aux.parseError != ServerKit::ERR_SECURE_PASSWORD_MISMATCH) {
		return;
	}
	int fd = client->input.getFd();
	string listener = listenerName(fd);
	if (mayLogMismatchOn(listener)) {
		SKC_WARN(client, "Refused a request with a wrong secure-header password from "
			<< peerName(fd) << " on " << listener
			<< " (400 Security password mismatch; logged at most once per second)");
	}
}

} // namespace Core
