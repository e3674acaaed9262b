// Accepts the connections of up to four listen sockets on a thread of its
// own ("Load balancer") and hands them in turn to several servers, each on
// its own event-loop thread, which adopt them with feedNewClients().
//
// With a load board (ThreadLoadBoard.h, one thread per server in the same
// order), each connection goes instead to the server the board names by
// the threads' load.
//
// Owned by the agent that runs more than one server thread: on its own
// thread it constructs the balancer, calls listen() for each socket, fills
// `servers` (at least one, not changed afterwards), calls start(), and at
// the end shutdown() and the destructor. The balancer's thread owns every
// other field while it runs; it talks to the owner only through the exit
// pipe and to the servers only through their loops' command queues. The
// listen sockets stay the owner's.
#ifndef _CORVANE_SERVER_KIT_ACCEPT_LOAD_BALANCER_H_
#define _CORVANE_SERVER_KIT_ACCEPT_LOAD_BALANCER_H_

#include <poll.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include <boost/bind/bind.hpp>
#include <boost/cstdint.hpp>
#include <boost/function.hpp>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/IOUtils.h>
#include <LoggingKit/Logging.h>
#include <SafeLibev.h>
#include <Utils.h>
#include <qel/syscalls.h>
#include <qel/thread.h>
#include <ServerKit/AcceptSocket.h>
#include <ServerKit/Context.h>
#include <ServerKit/Errors.h>
#include <ServerKit/ThreadLoadBoard.h>

namespace ServerKit {

template<typename Server>
class AcceptLoadBalancer {
public:
	// Descriptors accepted per poll cycle, over all listen sockets together.
	static const unsigned int ACCEPT_BURST_COUNT = 16;

	typedef boost::function<int (int serverFd)> AcceptFunction;
	typedef boost::function<int (struct pollfd *fds, nfds_t count, int timeoutMsec)>
		PollFunction;

	int endpoints[SERVER_KIT_MAX_SERVER_ENDPOINTS];
	struct pollfd pollers[1 + SERVER_KIT_MAX_SERVER_ENDPOINTS];
	int newClients[ACCEPT_BURST_COUNT];
	unsigned int nEndpoints;
	boost::uint8_t nNewClients;
	boost::uint8_t nextServer;  // kept across cycles
	bool accept4Available;
	bool quit;
	int exitPipe[2];
	std::unique_ptr<qel::thread> thread;
	std::vector<Server *> servers;  // not owned
	// Set before start(), or null: the servers in turn. Not owned.
	ThreadLoadBoard *loadBoard;

	// Test seams, set before start(). Empty: the real accept, and poll()
	// for the wait of an accept pause.
	AcceptFunction acceptFunction;
	PollFunction pauseWaitFunction;

	// Throws SystemException "Cannot create pipe", or that of
	// setNonBlocking (both ends are then closed).
	AcceptLoadBalancer()
		: nEndpoints(0),
		  nNewClients(0),
		  nextServer(0),
		  accept4Available(true),
		  quit(false),
		  loadBoard(nullptr)
	{
		if (pipe(exitPipe) == -1) {
			int e = errno;
			throw SystemException("Cannot create pipe", e);
		}
		FdGuard guard0(exitPipe[0], __FILE__, __LINE__);
		FdGuard guard1(exitPipe[1], __FILE__, __LINE__);
		P_LOG_FILE_DESCRIPTOR_PURPOSE(exitPipe[0], "AcceptLoadBalancer: exitPipe[0]");
		P_LOG_FILE_DESCRIPTOR_PURPOSE(exitPipe[1], "AcceptLoadBalancer: exitPipe[1]");
		setNonBlocking(exitPipe[0]);
		setNonBlocking(exitPipe[1]);
		guard0.clear();
		guard1.clear();
	}

	~AcceptLoadBalancer() {
		shutdown();
		for (int i = 0; i < 2; i++) {
			::close(exitPipe[i]);
			P_LOG_FILE_DESCRIPTOR_CLOSE(exitPipe[i]);
		}
	}

	AcceptLoadBalancer(const AcceptLoadBalancer &) = delete;
	AcceptLoadBalancer &operator=(const AcceptLoadBalancer &) = delete;

	// At most SERVER_KIT_MAX_SERVER_ENDPOINTS times, before start(). Throws
	// the SystemException of setNonBlocking.
	void listen(int fd) {
		assert(nEndpoints < SERVER_KIT_MAX_SERVER_ENDPOINTS);
		prepareListenSocket(fd, StaticString(), __FILE__, __LINE__);
		endpoints[nEndpoints] = fd;
		nEndpoints++;
	}

	// A SystemException escaping the thread is logged and aborts the
	// process.
	void start() {
		boost::function<void ()> body = boost::bind(&AcceptLoadBalancer::mainLoop, this);
		thread.reset(new qel::thread(boost::bind(runAndPrintExceptions, body, true),
			"Load balancer", 0));
	}

	// Ends the thread (also during an accept pause) and waits for it.
	// Harmless before start() and when repeated.
	void shutdown() {
		if (thread == nullptr) {
			return;
		}
		ssize_t ret;
		do {
			ret = ::write(exitPipe[1], "x", 1);
		} while (ret == -1 && errno == EINTR);
		if (ret == -1 && errno != EAGAIN) {
			int e = errno;
			P_WARN("Cannot write to the load balancer's exit pipe: "
				<< strerror(e) << " (errno=" << e << ")");
		}
		thread->join();
		thread.reset();
	}

	/***** The balancer's thread *****/

	void mainLoop() {
		while (!quit) {
			pollAllEndpoints();
			if (pollers[0].revents & POLLIN) {
				// The byte stays in the pipe.
				quit = true;
				break;
			}

			nNewClients = 0;
			for (unsigned int i = 0; i < nEndpoints && nNewClients < ACCEPT_BURST_COUNT; i++) {
				if ((pollers[i + 1].revents & POLLIN) && !acceptNewClients(endpoints[i])) {
					break;
				}
			}
			distributeNewClients();
		}
	}

	void pollAllEndpoints() {
		pollers[0].fd = exitPipe[0];
		pollers[0].events = POLLIN;
		pollers[0].revents = 0;
		for (unsigned int i = 0; i < nEndpoints; i++) {
			pollers[i + 1].fd = endpoints[i];
			pollers[i + 1].events = POLLIN;
			pollers[i + 1].revents = 0;
		}
		while (::poll(pollers, nEndpoints + 1, -1) == -1) {
			int e = errno;
			if (!pollErrnoShouldRetry(e)) {
				throw SystemException("poll() failed", e);
			}
		}
	}

	// False when accepting paused (or the pause ended the thread).
	bool acceptNewClients(int serverFd) {
		int failure = 0;
		// Skipped connections count too, so that one cycle stays bounded.
		for (unsigned int attempts = 0; nNewClients < ACCEPT_BURST_COUNT
			&& attempts < ACCEPT_BURST_COUNT; attempts++)
		{
			int fd = acceptFunction ? acceptFunction(serverFd)
				: acceptNonBlockingSocket(serverFd);
			if (fd == -1) {
				int e = errno;
				if (classifyAcceptError(e) == ACCEPT_CONNECTION_FAILED) {
					P_DEBUG("Cannot accept client: " << getErrorDesc(e)
						<< " (errno=" << e << "); skipping this connection");
					continue;
				}
				failure = e;
				break;
			}
			P_DEBUG2("Accepted client file descriptor: " << fd);
			newClients[nNewClients++] = fd;
		}

		if (failure == 0 || classifyAcceptError(failure) == ACCEPT_QUEUE_EMPTY) {
			return true;
		}
		P_ERROR("Cannot accept client: " << getErrorDesc(failure) << " (errno="
			<< failure << "). Stop accepting clients for 3 seconds.");
		// The servers need not wait out the pause for the connections that
		// were already taken.
		distributeNewClients();
		pauseAccepting();
		return false;
	}

	int acceptNonBlockingSocket(int serverFd) {
		return ServerKit::acceptNonBlockingSocket(serverFd, accept4Available, true,
			StaticString(), __FILE__, __LINE__);
	}

	static bool pollErrnoShouldRetry(int e) {
		return e == EINTR || e == EAGAIN;
	}

	void distributeNewClients() {
		for (unsigned int i = 0; i < nNewClients; i++) {
			unsigned int index = chooseServer();
			Server *server = servers[index];
			P_DEBUG2("Feeding client to server thread " << index
				<< ": file descriptor " << newClients[i]);
			server->ctx->libev->runLater(boost::bind(feedNewClient, server, newClients[i]));
		}
		nNewClients = 0;
	}

	unsigned int chooseServer() {
		if (loadBoard != nullptr) {
			unsigned int index = loadBoard->threadForNewConnection();
			if (index < servers.size()) {
				return index;
			}
		}
		unsigned int index = nextServer;
		nextServer = (boost::uint8_t) ((nextServer + 1) % servers.size());
		return index;
	}

	// On the receiving server's loop thread.
	static void feedNewClient(Server *server, int fd) {
		server->feedNewClients(&fd, 1);
	}

private:
	// Waits out the pause on the exit pipe alone; shutdown() ends it at
	// once and silently.
	void pauseAccepting() {
		struct pollfd pfd;
		pfd.fd = exitPipe[0];
		pfd.events = POLLIN;
		pfd.revents = 0;
		int ret = pauseWaitFunction ? pauseWaitFunction(&pfd, 1, ACCEPT_PAUSE_MSEC)
			: qel::syscalls::poll(&pfd, 1, ACCEPT_PAUSE_MSEC);
		if (ret == 1) {
			quit = true;
		} else {
			P_NOTICE("Resuming accepting new clients");
		}
	}
};

} // namespace ServerKit

#endif
