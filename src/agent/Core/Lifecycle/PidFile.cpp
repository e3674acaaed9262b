/*
 * Writes the pid file and, before removing it, reads it back to confirm that it still holds this
 * process's id.
 */
#include "Core/Lifecycle/PidFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <StrIntTools/StrIntUtils.h>

namespace Core {

using namespace std;

// Longer than any pid's digits: a bigger file is not ours.
static const size_t MAX_PID_FILE_SIZE = 32;

PidFile::PidFile()
	: pid(0)
	{ }

void
PidFile::write(const string &_path, pid_t _pid) {
	try {
		createFile(_path, toString(_pid), 0644, USER_NOT_GIVEN, GROUP_NOT_GIVEN, true,
			__FILE__, __LINE__);
	} catch (const SystemException &e) {
		throw FileSystemException("Cannot create PID file " + _path, e.code(), _path);
	}
	// Set only after the file was created, so a failed write leaves nothing to remove.
	path = _path;
	pid = _pid;
}

bool
PidFile::removeIfOurs() {
	if (path.empty() || !pidFileHolds(path, pid)) {
		return false;
	}
	int ret;
	do {
		ret = unlink(path.c_str());
	} while (ret == -1 && errno == EINTR);
	path.clear();
	return ret == 0;
}

bool
pidFileHolds(const string &path, pid_t pid) {
	int fd;
	do {
		// O_NONBLOCK keeps the open from hanging on a FIFO at this path.
		fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		return false;
	}
	char buf[MAX_PID_FILE_SIZE + 1];
	size_t size = 0;
	ssize_t ret;
	do {
		ret = read(fd, buf + size, sizeof(buf) - size);
		if (ret > 0) {
			size += ret;
		}
	} while ((ret > 0 && size < sizeof(buf)) || (ret == -1 && errno == EINTR));
	close(fd);
	// The whole content must match: for pid 123, neither "1234" nor "123" with a newline counts.
	return ret != -1 && string(buf, size) == toString(pid);
}

} // namespace Core
