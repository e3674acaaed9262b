/*
 * Turns termination signals into a byte in a pipe, so that one arriving just before select() still
 * ends the sleep. The byte is never read, which makes every later sleep return true at once as
 * well. The pipe must be created before the handlers are installed, because the termination
 * handler writes to it.
 */
#include "TempDirToucher/Termination.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Report.h"

namespace TempDirToucher {

namespace {

int terminationPipe[2] = { -1, -1 };
volatile sig_atomic_t ignoreNextTerminationSignal = 0;

void
onTerminationSignal(int) {
	// A flag, not a count: two SIGHUPs in a row still absorb only one termination signal.
	if (ignoreNextTerminationSignal) {
		ignoreNextTerminationSignal = 0;
		return;
	}
	// write() may change errno while the interrupted code has yet to read it.
	int e = errno;
	// A full pipe already holds a wake-up; nothing is lost.
	ssize_t ret = write(terminationPipe[1], "x", 1);
	(void) ret;
	errno = e;
}

void
onHangupSignal(int) {
	ignoreNextTerminationSignal = 1;
}

void
installHandler(int signo, void (*handler)(int)) {
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = handler;
	// Linux never restarts select(), even with SA_RESTART, hence the EINTR loop in
	// sleepUnlessTerminated().
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	sigaction(signo, &action, nullptr);
}

} // anonymous namespace

void
createTerminationPipe() {
	if (pipe(terminationPipe) == -1) {
		int e = errno;
		fail(MSG_CANNOT_CREATE_PIPE, strerror(e), e);
	}
	int flags = fcntl(terminationPipe[1], F_GETFL);
	if (flags == -1) {
		int e = errno;
		fail(MSG_CANNOT_GET_PIPE_FLAGS, strerror(e), e);
	}
	if (fcntl(terminationPipe[1], F_SETFL, flags | O_NONBLOCK) == -1) {
		int e = errno;
		fail(MSG_CANNOT_SET_PIPE_FLAGS, strerror(e), e);
	}
}

void
installTerminationHandlers() {
	installHandler(SIGINT, onTerminationSignal);
	installHandler(SIGTERM, onTerminationSignal);
	installHandler(SIGHUP, onHangupSignal);
}

bool
sleepUnlessTerminated(int seconds) {
	// Linux's select() leaves the remaining time in `timeout`, so a retry
	// after a signal (SIGHUP, say) does not start the interval again.
	struct timeval timeout;
	timeout.tv_sec = seconds;
	timeout.tv_usec = 0;
	while (true) {
		// select() overwrites the set, so it is rebuilt for each try.
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(terminationPipe[0], &fds);
		int ret = select(terminationPipe[0] + 1, &fds, nullptr, nullptr, &timeout);
		if (ret > 0) {
			return true;
		} else if (ret == 0) {
			return false;
		} else if (errno != EINTR) {
			int e = errno;
			fail(MSG_CANNOT_SELECT, strerror(e), e);
		}
	}
}

} // namespace TempDirToucher
