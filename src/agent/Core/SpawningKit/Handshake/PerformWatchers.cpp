// The watcher threads of HandshakePerform: the process's exit, the finish
// FIFO and the chosen TCP port (which counts only when the listener there is
// the process's own, or cannot be told to be another's). Each sets its field
// and wakes the waiter with the mutex held; cleanup() interrupts and joins
// them.
#include <Core/SpawningKit/Handshake/Perform.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>

#include <Exceptions.h>
#include <IOTools/Sockets.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/TcpListenerOwnership.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace SpawningKit {

namespace {

const boost::uint32_t WATCHER_STACK_SIZE = 65536;

} // anonymous namespace

void
HandshakePerform::startWatchers() {
	if (stdoutAndErrFd != -1) {
		stdoutAndErrCapturer = std::make_shared<BackgroundIOCapturer>(stdoutAndErrFd,
			pid, config->appGroupName.toString(), appLogFile, session.uid,
			session.gid, "output");
		stdoutAndErrCapturer->setEndReachedCallback(
			boost::bind(&HandshakePerform::wakeUpWaiter, this));
		stdoutAndErrCapturer->start();
	}
	processExitWatcher.reset(new qel::thread(
		boost::bind(&HandshakePerform::processExitWatcherMain, this),
		"SpawningKit: process exit watcher", WATCHER_STACK_SIZE));
	if (config->genericApp || config->findFreePort) {
		socketPingabilityWatcher.reset(new qel::thread(
			boost::bind(&HandshakePerform::socketPingabilityWatcherMain, this),
			"SpawningKit: socket pingability watcher", WATCHER_STACK_SIZE));
	}
	if (!config->genericApp) {
		finishSignalWatcher.reset(new qel::thread(
			boost::bind(&HandshakePerform::finishSignalWatcherMain, this),
			"SpawningKit: finish signal watcher", WATCHER_STACK_SIZE));
	}
}

void
HandshakePerform::processExitWatcherMain() {
	TRACE_POINT();
	// WNOWAIT: the exit is seen but the process stays waitable, so that the
	// spawner's kill guard or its reaper collects it, once, and nobody ever
	// waits for a pid that the system has handed to another process.
	siginfo_t info;
	pid_t watched = pid;
	int ret;
	try {
		ret = qel::syscalls::interruptible_call(
			[&]() {
				info.si_pid = 0;
				return waitid(P_PID, watched, &info, WEXITED | WNOWAIT);
			},
			[](int result) { return result == -1; });
	} catch (const qel::thread_interrupted &) {
		return;
	}
	if (ret == 0 || errno == EPERM) {
		boost::lock_guard<boost::mutex> l(syncher);
		processExited = true;
		cond.notify_all();
	}
	// Other failures (ECHILD: not our child, for example one forked by a
	// preloader): the end of its output tells that it is gone.
}

void
HandshakePerform::finishSignalWatcherMain() {
	TRACE_POINT();
	std::string path = session.responseDir + "/finish";
	try {
		int fd = qel::syscalls::openat(session.responseDirFd, "finish",
			O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd == -1) {
			int e = errno;
			throw FileSystemException("Error opening FIFO " + path, e, path);
		}
		FileDescriptor guard(fd, __FILE__, __LINE__);
		char buf = '0';
		ssize_t ret = qel::syscalls::read(fd, &buf, 1);
		if (ret == -1) {
			int e = errno;
			throw FileSystemException("Error reading from FIFO " + path, e, path);
		}
		guard.close(false);

		boost::lock_guard<boost::mutex> l(syncher);
		finishState = buf == '1' ? FINISH_SUCCESS : FINISH_ERROR;
		cond.notify_all();
	} catch (const qel::thread_interrupted &) {
		return;
	} catch (const std::exception &e) {
		boost::lock_guard<boost::mutex> l(syncher);
		finishState = FINISH_INTERNAL_ERROR;
		finishSignalWatcherErrorMessage = e.what();
		finishSignalWatcherErrorCategory = inferErrorCategoryFromAnotherException(e,
			SPAWNING_KIT_HANDSHAKE_PERFORM);
		cond.notify_all();
	}
}

bool
HandshakePerform::portListenerIsOurs(unsigned short port, bool &warned) const {
	TcpListenerOwnership ownership = findTcpListenerOwnership(port, pid);
	if (ownership != TCP_LISTENER_NOT_IN_PROCESS_TREE) {
		// Where the owner cannot be told, the connection has to do.
		return true;
	}
	// Most likely another program took the port between our check and the
	// application's bind; the application then fails to bind and exits,
	// which the exit watchers report. Requests must never go to that other
	// program, so keep waiting until our process itself listens.
	if (!warned) {
		P_WARN("127.0.0.1:" << port << " accepts connections, but not through the"
			" application process (PID " << pid << ") or its children; waiting"
			" until the application itself listens there");
		warned = true;
	}
	return false;
}

void
HandshakePerform::socketPingabilityWatcherMain() {
	TRACE_POINT();
	unsigned short port = (unsigned short) session.expectedStartPort;
	bool warned = false;
	try {
		while (true) {
			unsigned long long timeout = 100000;
			try {
				if (pingTcpServer("127.0.0.1", port, &timeout)
				 && portListenerIsOurs(port, warned))
				{
					break;
				}
			} catch (const qel::thread_interrupted &) {
				throw;
			} catch (const std::exception &e) {
				P_WARN("Error checking whether 127.0.0.1:" << port
					<< " is connectable: " << e.what());
			}
			qel::syscalls::usleep(50000);
		}
	} catch (const qel::thread_interrupted &) {
		return;
	}

	boost::lock_guard<boost::mutex> l(syncher);
	socketIsNowPingable = true;
	finishState = FINISH_SUCCESS;
	cond.notify_all();
}

void
HandshakePerform::joinWatcher(std::unique_ptr<qel::thread> &thr) {
	if (thr != nullptr) {
		thr->interrupt_and_join();
		thr.reset();
	}
}

void
HandshakePerform::cleanup() {
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	joinWatcher(processExitWatcher);
	joinWatcher(finishSignalWatcher);
	joinWatcher(socketPingabilityWatcher);
	if (stdoutAndErrCapturer != nullptr) {
		stdoutAndErrCapturer->stop();
	}
}

} // namespace SpawningKit
