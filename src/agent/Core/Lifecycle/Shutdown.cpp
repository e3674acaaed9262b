// The core's end: the main thread's wait for a shutdown request or for the
// loss of the watchdog, the graceful shutdown of every server on its own
// loop joined by the shutdown counter, the clean-up in a fixed order, and
// the clean-up after a failed start.
#include "Core/Lifecycle/Runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <boost/bind/bind.hpp>

#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/ProcessGroups.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>
#include "Core/Lifecycle/ApiServerLifecycle.h"
#include "Core/ApplicationPool/Process.h"
#include "Core/Lifecycle/CrashDumpers.h"
#include "Core/Lifecycle/InfoPrinter.h"
#include "Core/Lifecycle/OutsideServicesLifecycle.h"
#include "Core/SpawningKit/Handshake/WorkDirRemover.h"
#include "Core/SpawningKit/PipeWatcher.h"
#include "Shared/Fundamentals/Initialization.h"

namespace Core {

using namespace std;

static const int FEEDBACK_FD = 3;
static const unsigned int GROUP_KILL_DELAY_USEC = 500000;
static const unsigned int OUTPUT_WATCHERS_END_MSEC = 2000;

// Waits until one of the descriptors is readable; returns its index.
static unsigned int
waitForReadable(const int *fds, unsigned int count) {
	struct pollfd pfds[2];
	for (unsigned int i = 0; i < count; i++) {
		pfds[i].fd = fds[i];
		pfds[i].events = POLLIN;
		pfds[i].revents = 0;
	}
	if (qel::syscalls::poll(pfds, count, -1) == -1) {
		int e = errno;
		uninstallAbortHandlerCustomDiagnostics();
		throw SystemException("select() failed", e);
	}
	for (unsigned int i = 0; i < count; i++) {
		if (pfds[i].revents != 0) {
			return i;
		}
	}
	return count - 1;
}

// The listening sockets refuse new connections from now on (a shut down
// listener refuses, TCP and Unix alike), while the descriptors stay open
// for the threads that still watch them. A start that follows at once then
// finds the socket paths and ports free instead of held by a core on its
// way out.
static void
refuseNewConnections() {
	WorkingObjects *wo = workingObjects;
	for (unsigned int i = 0; i < MAX_SERVER_ADDRESSES; i++) {
		for (int fd: { wo->controllerFds[i], wo->apiServerFds[i] }) {
			if (fd != -1) {
				shutdown(fd, SHUT_RDWR);
			}
		}
	}
}

// The watchdog is gone: nothing should outlive it, the core included.
static void
killOwnProcessGroup() {
	refuseNewConnections();
	P_WARN("Watchdog seems to be killed; forcing shutdown of all subprocesses");
	pid_t group = getpgrp();
	killpg(group, SIGTERM);
	// The application processes lead groups of their own in the core's
	// session (when the core leads one, as under the watchdog).
	bool sessionLeader = getsid(0) == getpid();
	if (sessionLeader) {
		endSession(getpid(), GROUP_KILL_DELAY_USEC);
	} else {
		usleep(GROUP_KILL_DELAY_USEC);
	}
	killpg(group, SIGKILL);
	_exit(2);
}

static void
shutdownController(Controller *controller) {
	controller->shutdown(false);
}

static void
shutdownServers() {
	WorkingObjects *wo = workingObjects;
	wo->appPool->prepareForShutdown();
	// The load balancer stops first, so that no connection reaches a
	// controller that has finished its shutdown.
	if (wo->threadWorkingObjects.size() > 1) {
		wo->loadBalancer.shutdown();
	}
	for (ThreadWorkingObjects &thread: wo->threadWorkingObjects) {
		thread.bgloop->safe->runLater(boost::bind(shutdownController, thread.controller));
	}
	postApiServerShutdown();
	if (wo->telemetryCollector != nullptr) {
		asyncShutdownTelemetryCollector(wo->telemetryCollector.get(), serverShutdownFinished);
	}
}

void
waitForExitEvent() {
	qel::this_thread::disable_syscall_interruption dsi;
	WorkingObjects *wo = workingObjects;
	int fds[2];
	unsigned int count = 0;
	if (Agent::Fundamentals::feedbackFdAvailable()) {
		fds[count++] = FEEDBACK_FD;
	}
	fds[count++] = wo->exitEvent.fd();
	unsigned int ready = waitForReadable(fds, count);
	if (fds[ready] == FEEDBACK_FD) {
		killOwnProcessGroup();
	}

	P_NOTICE("Received command to shutdown gracefully. Waiting until all clients have"
		" disconnected...");
	shutdownServers();
	int clientsGone = wo->allClientsDisconnectedEvent.fd();
	waitForReadable(&clientsGone, 1);
	P_INFO("All clients have now disconnected. Proceeding with graceful shutdown");
}

void
serverShutdownFinished() {
	// acq_rel: the last one also sees what every other server did before
	// its own decrement (a fence would do, but the thread sanitizer does not
	// understand fences).
	int previous = workingObjects->shutdownCounter.fetch_sub(1, std::memory_order_acq_rel);
	P_DEBUG("Shutdown counter = " << previous - 1);
	if (previous == 1) {
		workingObjects->allClientsDisconnectedEvent.notify();
	}
}

void
controllerShutdownFinished(Controller *controller) {
	P_DEBUG("Controller " << controller->getThreadNumber() << " shutdown finished");
	serverShutdownFinished();
}

static void
closeListeners(WorkingObjects *wo) {
	for (unsigned int i = 0; i < MAX_SERVER_ADDRESSES; i++) {
		if (wo->controllerFds[i] != -1) {
			close(wo->controllerFds[i]);
			wo->controllerFds[i] = -1;
		}
		if (wo->apiServerFds[i] != -1) {
			close(wo->apiServerFds[i]);
			wo->apiServerFds[i] = -1;
		}
	}
}

void
cleanup() {
	WorkingObjects *wo = workingObjects;
	P_DEBUG("Shutting down Corvane core...");
	// A printer reads the pool and runs work on the loops: none may run
	// from here on.
	stopInfoPrinters();
	wo->appPool->destroy();
	// What the applications' processes left in their groups gets its
	// SIGKILL before the core goes.
	waitForProcessGroupEnds(ApplicationPool2::Process::DEFAULT_SHUTDOWN_GRACE_USEC
		+ 1000000);
	// Their output watchers forward what they wrote last; the logging kit
	// they write to goes at the end of the process. A pipe held open by a
	// process that left its group is not waited for long.
	if (!SpawningKit::PipeWatcher::waitForAllThreads(OUTPUT_WATCHERS_END_MSEC)) {
		P_WARN("The output of an application process is still being read at shutdown");
	}
	uninstallAbortHandlerCustomDiagnostics();
	for (ThreadWorkingObjects &thread: wo->threadWorkingObjects) {
		thread.bgloop->stop();
	}
	stopApiServerLoop();
	runFinalTelemetryCycle(wo->telemetryCollector.get(), coreConfig->inspectEffectiveValues());
	wo->appPool.reset();
	// Work directories of finished spawns may still be waiting for removal.
	SpawningKit::WorkDirRemover::drain();
	for (ThreadWorkingObjects &thread: wo->threadWorkingObjects) {
		delete thread.controller;
		thread.controller = nullptr;
	}
	if (wo->prestarterThread != nullptr) {
		wo->prestarterThread->interrupt_and_join();
		delete wo->prestarterThread;
		wo->prestarterThread = nullptr;
	}
	closeListeners(wo);
	wo->createdSocketFiles.removeAll();
	deletePidFile();
	delete wo;
	workingObjects = nullptr;
	P_NOTICE("Corvane core shutdown finished");
}

void
deletePidFile() {
	if (workingObjects != nullptr) {
		workingObjects->pidFile.removeIfOurs();
	}
}

void
cleanupFailedStart() {
	WorkingObjects *wo = workingObjects;
	if (wo == nullptr) {
		return;
	}
	closeListeners(wo);
	wo->createdSocketFiles.removeAll();
	deletePidFile();
}

} // namespace Core
