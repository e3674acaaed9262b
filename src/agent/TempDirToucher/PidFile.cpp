/*
 * Opens the pid file once and runs the checks, truncation, write and chmod on that descriptor, so
 * that replacing the path in between cannot redirect them; removal goes by the path alone.
 */
#include "TempDirToucher/PidFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <IOTools/IOUtils.h>
#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Report.h"

namespace TempDirToucher {

namespace {

const mode_t PID_FILE_MODE = 0644;

// O_NONBLOCK: a FIFO planted at the path must not hang the open; it is
// refused below like any other non-regular file.
int
openOwnRegularFile(const std::string &path) {
	int fd;
	do {
		fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
			PID_FILE_MODE);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		return -1;
	}

	struct stat buf;
	if (fstat(fd, &buf) == -1 || !S_ISREG(buf.st_mode) || buf.st_uid != geteuid()) {
		close(fd);
		return -1;
	}
	return fd;
}

} // anonymous namespace

void
writePidFile(const std::string &path) {
	int fd = openOwnRegularFile(path);
	// Truncation waits until the ownership check has passed; O_TRUNC in the open would empty a
	// file that is then refused.
	if (fd == -1 || ftruncate(fd, 0) == -1) {
		if (fd != -1) {
			close(fd);
		}
		fail(MSG_CANNOT_OPEN_PID_FILE, path.c_str());
	}

	char text[32];
	int size = snprintf(text, sizeof(text), "%d\n", (int) getpid());
	try {
		writeExact(fd, text, size);
	} catch (const std::exception &e) {
		fail(MSG_UNEXPECTED_ERROR, e.what());
	}
	// The mode given to open() is cut by the umask (077 would leave 0600) and ignored for an
	// existing file.
	if (fchmod(fd, PID_FILE_MODE) == -1) {
		int e = errno;
		printError(MSG_CANNOT_CHMOD_PID_FILE, path.c_str(), strerror(e), e);
	}
	close(fd);
}

void
deletePidFile(const std::string &path) {
	unlink(path.c_str());
}

} // namespace TempDirToucher
