// The Unix socket files that the core's listeners are bound to, removed at
// the core's end (graceful or after a failed start) so that a stopped core
// leaves no file behind at a path such as the one nginx names.
//
// Each file is known by its path and by the device and inode it had right
// after the bind: only an entry that still is that very socket is removed.
// A file that another process put at the path since (a second core that
// took the address over, or anything else) is left alone. Main thread only.
#ifndef _CORVANE_CORE_OWN_SOCKET_FILES_H_
#define _CORVANE_CORE_OWN_SOCKET_FILES_H_

#include <sys/types.h>
#include <string>
#include <vector>

namespace Core {

class OwnSocketFiles {
public:
	// Remembers the socket file that this process has just bound at `path`.
	// Nothing is remembered when the path is no socket (any more).
	void add(const std::string &path);

	// Removes every remembered file that still is its socket, then forgets
	// them all. Returns how many it removed. Errors are ignored.
	unsigned int removeAll();

	bool empty() const {
		return files.empty();
	}

private:
	struct File {
		std::string path;
		dev_t dev;
		ino_t ino;
	};

	std::vector<File> files;
};

} // namespace Core

#endif
