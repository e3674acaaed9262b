/*
 * Carries start-up news to whoever launched the process, over two descriptors kept in file-level
 * variables: a copy of standard error for text and the write end of a pipe for one byte. A child
 * that ends without writing that byte closes the pipe, which the waiting parent reads as failure.
 * Reporting readiness closes both descriptors, so later messages to the starter are dropped.
 */
#include "Watchdog/StarterChannel.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <json/json.h>

#include <Exceptions.h>
#include <LoggingKit/Context.h>

namespace Watchdog {

namespace {

const char READY = 'r';
// Above the feedback channel (3) and the descriptors a child gets.
const int FIRST_PRIVATE_FD = 10;

int starterStderr = -1;
// The write end of the pipe to the waiting parent, in a daemonised child.
int readinessFd = -1;

bool logGoesToAFile() {
	if (LoggingKit::context == nullptr) {
		return false;
	}
	Json::Value target = LoggingKit::context->getConfig()["target"];
	return target.isObject() && target.isMember("path");
}

void writeAll(int fd, const std::string &data) {
	size_t done = 0;
	while (done < data.size()) {
		ssize_t ret = write(fd, data.data() + done, data.size() - done);
		if (ret == -1 && errno == EINTR) {
			continue;
		} else if (ret <= 0) {
			// Any other error drops the rest of the data, and the caller is not told.
			return;
		}
		done += ret;
	}
}

void closeQuietly(int &fd) {
	if (fd != -1) {
		close(fd);
		fd = -1;
	}
}

[[noreturn]] void waitForChildVerdict(int fd) {
	char verdict = 0;
	ssize_t ret;
	do {
		ret = read(fd, &verdict, 1);
	} while (ret == -1 && errno == EINTR);
	_exit(ret == 1 && verdict == READY ? 0 : 1);
}

} // namespace


void
keepStarterStderr() {
	starterStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, FIRST_PRIVATE_FD);
}

void
tellStarter(const std::string &text) {
	if (starterStderr != -1 && logGoesToAFile()) {
		writeAll(starterStderr, text + "\n");
	}
}

void
forkAndWaitForReadiness() {
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1) {
		int e = errno;
		throw SystemException("Cannot create a pipe", e);
	}
	pid_t pid = fork();
	if (pid == -1) {
		int e = errno;
		close(fds[0]);
		close(fds[1]);
		throw SystemException("Cannot fork", e);
	} else if (pid > 0) {
		// The parent's own write end would keep its read from ever seeing end-of-file when the
		// child dies.
		close(fds[1]);
		waitForChildVerdict(fds[0]);
	}
	close(fds[0]);
	readinessFd = fds[1];
}

void
reportReadyToStarter() {
	if (readinessFd != -1) {
		writeAll(readinessFd, std::string(1, READY));
		closeQuietly(readinessFd);
	}
	closeQuietly(starterStderr);
}

} // namespace Watchdog
