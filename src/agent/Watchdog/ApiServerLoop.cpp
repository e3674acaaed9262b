/*
 * Opens the watchdog API's listen sockets and runs its event loop from start to orderly stop. The
 * working objects hold the server, the loop and the socket descriptors that the functions share.
 * Stopping goes in a fixed order: server, loop, then sockets, so that no descriptor is closed
 * while the loop may still use it.
 */
#include "Watchdog/ApiServerLoop.h"
#include <unistd.h>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <BackgroundEventLoop.h>
#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <SafeLibev.h>
#include <ServerKit/Context.h>
#include "Watchdog/ApiServer.h"
#include "Watchdog/WatchdogInitialization.h"

namespace Watchdog {

using std::string;

namespace {

bool
liveServerAnswersAt(const string &path) {
	struct stat buf;
	// lstat does not follow links, so a symbolic link counts as no live server, as does a missing
	// path.
	if (lstat(path.c_str(), &buf) == -1 || !S_ISSOCK(buf.st_mode)) {
		return false;
	}
	try {
		// The connection is only a probe; a socket file left by a dead process refuses it and
		// lands in the catch.
		int fd = connectToUnixServer(path, __FILE__, __LINE__);
		close(fd);
		return true;
	} catch (const std::exception &) {
		return false;
	}
}

} // namespace

int
createApiServerSocket(const StaticString &address) {
	if (getSocketAddressType(address) == UnixSocketAddress) {
		const string path = parseUnixSocketAddress(address);
		if (liveServerAnswersAt(path)) {
			throw RuntimeException("Cannot listen on " + address.toString()
				+ ": address in use");
		}
		int fd = createServer(address, 0, true, __FILE__, __LINE__);
		makeFileWorldReadableAndWritable(path);
		return fd;
	}
	if (!isLocalSocketAddress(address)) {
		P_WARN("The watchdog API server listens on " << address << ", which is not a"
			" loopback address: HTTP basic credentials sent to it cross the network"
			" unencrypted");
	}
	return createServer(address, 0, true, __FILE__, __LINE__);
}

void
startApiServerLoop(WorkingObjects &wo) {
	if (wo.eventLoop != nullptr) {
		wo.eventLoop->start("Main event loop", 0);
	}
}

void
stopApiServerLoop(WorkingObjects &wo) {
	if (wo.apiServer != nullptr) {
		ApiServer::ApiServer *server = wo.apiServer.get();
		if (wo.eventLoop->isStarted()) {
			// The server belongs to the loop's thread, so both the shutdown and the state checks
			// below run there. A server therefore requires an event loop in `wo`.
			wo.eventLoop->safe->runSync([server]() {
				server->shutdown(true);
			});
			// Waits at most about 10 seconds, 1000 sleeps of 10 ms, and then stops the loop
			// regardless. Sleeping on this thread leaves the loop free to finish its clients.
			for (int i = 0; i < 1000; i++) {
				bool finished = false;
				wo.eventLoop->safe->runSync([server, &finished]() {
					finished = server->serverState == ApiServer::ApiServer::FINISHED_SHUTDOWN;
				});
				if (finished) {
					break;
				}
				usleep(10000);
			}
		} else {
			// No loop thread runs yet, so a direct call cannot race with one.
			server->shutdown(true);
		}
	}
	if (wo.eventLoop != nullptr && wo.eventLoop->isStarted()) {
		wo.eventLoop->stop();
	}
	for (unsigned int i = 0; i < WorkingObjects::MAX_API_SERVER_FDS; i++) {
		if (wo.apiServerFds[i] != -1) {
			close(wo.apiServerFds[i]);
			// The mark keeps a second call from closing a number that may since have been reused.
			wo.apiServerFds[i] = -1;
		}
	}
}

} // namespace Watchdog
