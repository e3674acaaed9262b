// The file-read-helper agent: copies a file to standard output, opened
// without blocking (a FIFO without a writer gives end of file at once),
// optionally only up to a byte limit. It refuses to run as root; it is meant
// to run as a user through exec-helper, so that the user's rights decide
// what can be read.
#include "AgentMains.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include <IOTools/IOUtils.h>
#include <ProcessManagement/Utils.h>
#include "FileReadHelper/Options.h"

namespace FileReadHelper {

namespace {

const size_t READ_SIZE = 16384;

const char MSG_RUN_AS_ROOT[] = "ERROR: file-read-helper cannot be run with root privileges. "
	"Please use in combination with exec-helper.\n";
const char MSG_CANNOT_OPEN[] = "Error opening %s for reading: %s (errno=%d)\n";
const char MSG_CANNOT_READ[] = "Error reading from %s: %s (errno=%d)\n";
const char MSG_CANNOT_WRITE[] = "Error writing to standard output: %s\n";

int
openNonBlocking(const char *path) {
	int fd;
	do {
		fd = open(path, O_RDONLY | O_NONBLOCK);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		int e = errno;
		fprintf(stderr, MSG_CANNOT_OPEN, path, strerror(e), e);
	}
	return fd;
}

// Copies up to `limit` bytes of fd to standard output; returns the exit
// status.
int
copyToStdout(int fd, const char *path, boost::uint64_t limit) {
	char buffer[READ_SIZE];
	boost::uint64_t left = limit;
	while (left > 0) {
		size_t wanted = (size_t) std::min<boost::uint64_t>(READ_SIZE, left);
		ssize_t n;
		do {
			n = read(fd, buffer, wanted);
		} while (n == -1 && errno == EINTR);
		if (n == 0) {
			return 0;
		} else if (n == -1) {
			int e = errno;
			fprintf(stderr, MSG_CANNOT_READ, path, strerror(e), e);
			return 1;
		}
		try {
			writeExact(STDOUT_FILENO, buffer, (unsigned int) n);
		} catch (const std::exception &e) {
			fprintf(stderr, MSG_CANNOT_WRITE, e.what());
			return 1;
		}
		left -= n;
	}
	return 0;
}

} // anonymous namespace

} // namespace FileReadHelper

int
fileReadHelperMain(int argc, char *argv[]) {
	using namespace FileReadHelper;
	Options options = parseOptions(argc, argv);
	if (geteuid() == 0) {
		fputs(MSG_RUN_AS_ROOT, stderr);
		return 1;
	}
	resetSignalHandlersAndMask();
	disableMallocDebugging();

	const char *path = argv[options.pathArgIndex];
	int fd = openNonBlocking(path);
	if (fd == -1) {
		return 1;
	}
	int status = copyToStdout(fd, path, options.limit);
	close(fd);
	return status;
}
