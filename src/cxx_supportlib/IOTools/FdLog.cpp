/*
 * Discards announcements of opened, closed and labelled descriptors and reports the log as
 * disabled; only a close that failed during unwinding produces output, written directly to
 * descriptor 2.
 */
#include <IOTools/FdLog.h>

#include <string>
#include <unistd.h>

namespace FdLog {

bool
enabled() {
	return false;
}

void
opened(int, const char *, unsigned int) {
}

void
closed(int, const char *, unsigned int) {
}

void
purpose(int, const StaticString &, const char *, unsigned int) {
}

void
closeFailedDuringUnwinding(int fd, const char *message, const char *, unsigned int) {
	std::string line = "Error closing file descriptor " + std::to_string(fd) + ": "
		+ message + "\n";
	ssize_t ret = write(2, line.data(), line.size());
	(void) ret;
}

} // namespace FdLog
