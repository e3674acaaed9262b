/*
 * Follows one process through a pidfd, or through its pid when no pidfd could be opened. The
 * constructor makes that choice once; exists, sendSignal and waitForExit branch on the stored
 * result. Any pidfd_open failure but ESRCH leaves a real pid on the second path, where
 * fallbackExists replaces polling the descriptor.
 */
#include <Core/ApplicationPool/OsProcessHandle.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <LoggingKit/Logging.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>

namespace ApplicationPool2 {

namespace {

std::atomic<bool> noPidfdLogged(false);

// How often the fallback looks again while waiting for an exit.
const boost::uint64_t FALLBACK_POLL_INTERVAL_USEC = 10000;

} // namespace

OsProcessHandle::OsProcessHandle(pid_t _pid)
	: pid(_pid),
	  pidfd(-1),
	  goneAtStart(false)
{
	if (!isReal()) {
		return;
	}
	pidfd = pidfd_open(pid, 0);
	if (pidfd != -1) {
		P_LOG_FILE_DESCRIPTOR_PURPOSE(pidfd, "Process " << pid << " handle");
		return;
	}
	int e = errno;
	// ESRCH must not lead to the pid path: the number could later belong to another process, which
	// would then be signalled.
	if (e == ESRCH) {
		goneAtStart = true;
	} else if (e == ENOSYS) {
		// exchange returns the previous value, so just one of several threads making handles at
		// once logs this.
		if (!noPidfdLogged.exchange(true)) {
			P_WARN("This kernel has no pidfd_open(); application processes are "
				"checked and signalled by their pid");
		}
	} else {
		P_WARN("Cannot open a handle on process " << pid << ": "
			<< strerror(e) << " (errno=" << e << "); checking it by its pid");
	}
}

OsProcessHandle::~OsProcessHandle() {
	if (pidfd != -1) {
		qel::syscalls::close(pidfd);
		P_LOG_FILE_DESCRIPTOR_CLOSE(pidfd);
	}
}

bool
OsProcessHandle::exists() const {
	if (!isReal() || goneAtStart) {
		return false;
	} else if (pidfd != -1) {
		struct pollfd pfd;
		pfd.fd = pidfd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		int ret = poll(&pfd, 1, 0);
		return ret == 0;
	} else {
		return fallbackExists();
	}
}

bool
OsProcessHandle::fallbackExists() const {
	if (kill(pid, 0) == -1) {
		return errno != ESRCH;
	} else {
		// kill with signal 0 also succeeds for a zombie, which has exited but is not yet reaped.
		return !isZombieProcess(pid);
	}
}

bool
OsProcessHandle::sendSignal(int signo) const {
	if (!isReal() || goneAtStart) {
		return false;
	} else if (pidfd != -1) {
		return pidfd_send_signal(pidfd, signo, nullptr, 0) == 0;
	} else if (fallbackExists()) {
		return kill(pid, signo) == 0;
	} else {
		return false;
	}
}

bool
OsProcessHandle::waitForExit(boost::uint64_t timeoutUsec) const {
	if (!exists()) {
		return true;
	}
	boost::uint64_t deadline = SystemTime::getMonotonicUsec() + timeoutUsec;
	while (true) {
		boost::uint64_t now = SystemTime::getMonotonicUsec();
		if (now >= deadline) {
			return !exists();
		}
		if (pidfd != -1) {
			struct pollfd pfd;
			pfd.fd = pidfd;
			pfd.events = POLLIN;
			pfd.revents = 0;
			// Rounds up to whole milliseconds: 1 microsecond left gives 1, and 1500 give 2.
			// Rounding down would give 0 just before the deadline and make the loop spin.
			int timeoutMsec = (int) ((deadline - now + 999) / 1000);
			int ret = qel::syscalls::poll(&pfd, 1, timeoutMsec);
			if (ret > 0) {
				return true;
			} else if (ret == -1) {
				return !exists();
			}
		} else {
			// Sleeps the full interval even when less time is left, so the wait can pass the
			// deadline by about 10 ms.
			qel::syscalls::usleep(FALLBACK_POLL_INTERVAL_USEC);
			if (!fallbackExists()) {
				return true;
			}
		}
	}
}

bool
isZombieProcess(pid_t pid) {
	char path[64];
	snprintf(path, sizeof(path), "/proc/%lld/status", (long long) pid);
	FILE *f = fopen(path, "re");
	if (f == nullptr) {
		return false;
	}
	char line[512];
	bool zombie = false;
	while (!zombie && fgets(line, sizeof(line), f) != nullptr) {
		// fgets keeps the newline, so the compared text has to end in one.
		zombie = strcmp(line, "State:\tZ (zombie)\n") == 0;
	}
	fclose(f);
	return zombie;
}

} // namespace ApplicationPool2
