// The core's pid file: the process id in decimal digits, no newline, mode
// 0644. It is written through a temporary file renamed into place, so a
// symbolic link planted at its path is replaced, never followed. It is
// removed only by the process that wrote it and only while it still holds
// that process's id, so a failed second core never removes the first
// one's. Main thread only.
#ifndef _CORVANE_CORE_PID_FILE_H_
#define _CORVANE_CORE_PID_FILE_H_

#include <sys/types.h>
#include <string>

namespace Core {

class PidFile {
public:
	PidFile();

	// Writes `pid` to `path`. Throws FileSystemException "Cannot create PID
	// file " + path (with the errno) when it cannot.
	void write(const std::string &path, pid_t pid);

	// Removes the file when this object wrote it and it still holds the id
	// written. Returns whether it removed it. Errors are ignored.
	bool removeIfOurs();

	bool written() const {
		return !path.empty();
	}

private:
	std::string path;
	pid_t pid;
};

// Whether the file at `path` (a symbolic link is not followed) holds
// exactly the decimal digits of `pid`.
bool pidFileHolds(const std::string &path, pid_t pid);

} // namespace Core

#endif
