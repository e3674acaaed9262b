// Process: the life operations: shutdown, existence of the operating-system
// process, signals and clean-up.
#include <Core/ApplicationPool/Process.h>

#include <atomic>
#include <cassert>
#include <csignal>
#include <unistd.h>

#include <Core/ApplicationPool/Context.h>
#include <Core/ApplicationPool/SocketFileRemoval.h>
#include <Core/SpawningKit/Context.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <ProcessManagement/ProcessGroups.h>
#include <SystemTools/SystemTime.h>
#include <qel/interruption.h>

namespace ApplicationPool2 {

namespace {

// Seconds after triggerShutdown() that still count as within the time-out.
const boost::uint64_t SHUTDOWN_TIMEOUT_SECONDS = 59;

// Atomic because setShutdownGraceUsec() and the functions that load the value share no lock.
std::atomic<boost::uint64_t> shutdownGraceUsec(Process::DEFAULT_SHUTDOWN_GRACE_USEC);

std::string
instanceDirOf(const Context *context) {
	if (context == nullptr || context->spawningKitFactory == nullptr) {
		return std::string();
	}
	return context->getSpawningKitContext()->instanceDir;
}

} // namespace

Process::LifeStatus
Process::getLifeStatus() const {
	qel::spin_lock::scoped_lock l(lifeStatusLock);
	return lifeStatus;
}

bool
Process::canTriggerShutdown() const {
	return getLifeStatus() == ALIVE && sessions == 0;
}

void
Process::triggerShutdown() {
	assert(canTriggerShutdown());
	boost::uint64_t now = SystemTime::get();
	{
		// canTriggerShutdown() took and released this same lock, so the status is asserted again
		// now that it is held. Status and start time change together, while closing stdin and
		// signalling stay outside the spin lock.
		qel::spin_lock::scoped_lock l(lifeStatusLock);
		assert(lifeStatus == ALIVE);
		lifeStatus = SHUTDOWN_TRIGGERED;
		shutdownStartTime = now;
	}
	if (stdinFd != -1) {
		stdinFd.close(false);
	}
	if (type == TYPE_GENERIC) {
		signalProcess(SIGTERM);
	}
}

bool
Process::shutdownTimeoutExpired() const {
	boost::uint64_t start;
	{
		qel::spin_lock::scoped_lock l(lifeStatusLock);
		start = shutdownStartTime;
	}
	// Whole seconds, compared strictly: with a start of 1000 the answer is still false at 1059 and
	// becomes true at 1060.
	return (boost::uint64_t) SystemTime::get() > start + SHUTDOWN_TIMEOUT_SECONDS;
}

bool
Process::osProcessExists() {
	if (isDummy() || !osProcessMayExist) {
		return false;
	}
	// Storing the answer makes a false one final, because later calls return before they ask the
	// operating system again.
	osProcessMayExist = osProcess.exists();
	return osProcessMayExist;
}

bool
Process::canCleanup() {
	// The status is tested first, so the operating system is asked only about a process whose
	// shutdown has been triggered.
	return getLifeStatus() == SHUTDOWN_TRIGGERED && !osProcessExists();
}

bool
Process::signalProcess(int signo) {
	if (isDummy()) {
		return false;
	}
	return osProcess.sendSignal(signo);
}

void
Process::cleanup() {
	assert(canCleanup());
	// inspect() requires a process that is not DEAD, so it has to run before the status changes
	// below.
	P_DEBUG2("Cleaning up process " << inspect());
	if (!isDummy()) {
		std::string instanceDir = instanceDirOf(getContext());
		bool privileged = geteuid() == 0;
		for (Socket &socket: sockets) {
			if (getSocketAddressType(socket.address) == UnixSocketAddress) {
				removeAppSocketFile(parseUnixSocketAddress(socket.address),
					instanceDir, privileged, socket.node);
			}
			socket.closeAllConnections();
		}
		// The process led its own group: what it started and left running
		// there goes with it, without the pool lock waiting for that.
		endProcessGroupInBackground(getPid(), shutdownGraceUsec.load());
	}
	// DEAD is set last, so a thread that sees it knows the socket files and idle connections have
	// been dealt with.
	qel::spin_lock::scoped_lock l(lifeStatusLock);
	lifeStatus = DEAD;
}

void
Process::forceTriggerShutdownAndCleanup(Process *process) {
	if (process == nullptr || process->isDead()) {
		return;
	}
	// Runs in clean-up paths, also of an interrupted spawner thread: it must
	// reach DEAD, or destroying the process aborts.
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	// A process whose shutdown was triggered earlier skips this step, since triggerShutdown()
	// asserts ALIVE. An ALIVE one must have no open sessions here, or that same assertion fails.
	if (process->getLifeStatus() == ALIVE) {
		process->triggerShutdown();
	}
	// Loaded once so that both waits and the log message use the same value. With the default of
	// 5000000 the message says 5000 ms, and the two waits together can block for about 10 seconds.
	boost::uint64_t grace = shutdownGraceUsec.load();
	if (!process->isDummy() && !process->osProcess.waitForExit(grace)) {
		P_WARN("Process " << process->getPid() << " did not exit "
			<< (grace / 1000) << " ms after its shutdown was triggered; killing it");
		process->signalProcess(SIGKILL);
		if (!process->osProcess.waitForExit(grace)) {
			P_WARN("Process " << process->getPid() << " did not exit after SIGKILL");
		}
	}
	// Set even when the process outlasted SIGKILL: cleanup() asserts canCleanup(), which would
	// otherwise ask the operating system again and could refuse.
	process->osProcessMayExist = false;
	process->cleanup();
}

void
Process::setShutdownGraceUsec(boost::uint64_t usec) {
	shutdownGraceUsec.store(usec);
}

} // namespace ApplicationPool2
