// ApplicationPool2::OsProcessHandle: a handle on one operating-system
// process by which the pool asks whether it still runs, signals it and
// waits for its end, without ever reaching another process that later got
// the same pid.
//
// For a real pid (2 and above) the constructor opens a pidfd: the process
// has exited once the pidfd is readable, and signals go through the pidfd,
// so a process that exited and was reaped (its pid perhaps reused) is never
// signalled. Only where the kernel has no pidfd_open (ENOSYS, logged once)
// does it fall back to kill(pid, 0) with the /proc zombie test. A pid below
// 2 (a dummy's or the null process's 0 and 1) gets no handle: it never
// exists and is never signalled, so no signal reaches init or our own
// process group.
//
// Owns the pidfd. Not copyable; used under its owner's locks.
#ifndef _CORVANE_APPLICATION_POOL_OS_PROCESS_HANDLE_H_
#define _CORVANE_APPLICATION_POOL_OS_PROCESS_HANDLE_H_

#include <sys/types.h>
#include <boost/cstdint.hpp>

namespace ApplicationPool2 {

class OsProcessHandle {
public:
	// `pid` below 2 makes an empty handle.
	explicit OsProcessHandle(pid_t pid);
	~OsProcessHandle();
	OsProcessHandle(const OsProcessHandle &) = delete;
	OsProcessHandle &operator=(const OsProcessHandle &) = delete;

	// False for an empty handle.
	bool isReal() const {
		return pid >= 2;
	}
	bool usesPidfd() const {
		return pidfd != -1;
	}

	// Whether the process still runs (a zombie does not). A permission
	// error of the fallback counts as running.
	bool exists() const;

	// Sends `signo` (SIGTERM, SIGINT or SIGKILL). False, sending nothing,
	// for an empty handle or a process that has exited.
	bool sendSignal(int signo) const;

	// Waits up to `timeoutUsec` for the process to exit. True when it has.
	bool waitForExit(boost::uint64_t timeoutUsec) const;

private:
	pid_t pid;
	int pidfd;
	// The process was already gone when the handle was made.
	bool goneAtStart;

	bool fallbackExists() const;
};

// Whether /proc/<pid>/status says the process is a zombie: a line equal to
// "State:\tZ (zombie)\n". False when the file cannot be opened.
bool isZombieProcess(pid_t pid);

} // namespace ApplicationPool2

#endif
