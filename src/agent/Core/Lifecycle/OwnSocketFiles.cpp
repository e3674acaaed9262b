/*
 * Records the identity of bound socket files and later unlinks only those whose path, device and
 * inode still match.
 */
#include "Core/Lifecycle/OwnSocketFiles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace Core {

using namespace std;

void
OwnSocketFiles::add(const string &path) {
	struct stat buf;
	if (lstat(path.c_str(), &buf) == 0 && S_ISSOCK(buf.st_mode)) {
		files.push_back(File{path, buf.st_dev, buf.st_ino});
	}
}

unsigned int
OwnSocketFiles::removeAll() {
	unsigned int removed = 0;
	for (const File &file: files) {
		struct stat buf;
		// lstat does not follow links, so a symbolic link put at the path fails the socket test
		// and stays.
		if (lstat(file.path.c_str(), &buf) != 0 || !S_ISSOCK(buf.st_mode)
		 || buf.st_dev != file.dev || buf.st_ino != file.ino)
		{
			continue;
		}
		int ret;
		do {
			ret = unlink(file.path.c_str());
		} while (ret == -1 && errno == EINTR);
		if (ret == 0) {
			removed++;
		}
	}
	files.clear();
	return removed;
}

} // namespace Core
