/*
 * Loads a custom error page into memory, checking first the path, then the opened file, then the
 * amount read. The file checks use the status obtained with the open, so replacing the path
 * afterwards cannot slip in an unchecked file. Every refusal is an exception, and no partial page
 * is returned.
 */
#include "Core/Controller/CustomErrorPage.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <FileTools/FileManip.h>

namespace Core {

using namespace std;

// Does not return, so the checks below need no else branch.
static void
refuse(const string &path, const char *why, int code) {
	throw FileSystemException("Cannot use '" + path + "' as a custom error page: " + why,
		code, path);
}

string
readCustomErrorPage(const StaticString &pathView) {
	string path = pathView.toString();
	if (path.empty() || path[0] != '/') {
		refuse(path, "it is not an absolute path", EINVAL);
	}
	struct stat info;
	int fd = openAndStatForSafeReading(path, info);
	// Closes the descriptor on each way out, including the refusals below.
	FdGuard guard(fd, __FILE__, __LINE__);
	if (!S_ISREG(info.st_mode)) {
		refuse(path, "it is not a regular file", EINVAL);
	}
	if ((info.st_mode & S_IROTH) == 0) {
		refuse(path, "it is not world-readable", EACCES);
	}
	// Exactly 1048576 bytes still pass; one more is refused.
	if ((size_t) info.st_size > MAX_CUSTOM_ERROR_PAGE_SIZE) {
		refuse(path, "it is larger than 1 MiB", EFBIG);
	}

	string content;
	char buf[16 * 1024];
	while (true) {
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n == -1) {
			// Saved at once, before building the exception's message can change errno.
			int e = errno;
			if (e == EINTR) {
				continue;
			}
			throw FileSystemException("Cannot read '" + path + "'", e, path);
		}
		if (n == 0) {
			return content;
		}
		content.append(buf, n);
		// The file may have grown since fstat().
		if (content.size() > MAX_CUSTOM_ERROR_PAGE_SIZE) {
			refuse(path, "it is larger than 1 MiB", EFBIG);
		}
	}
}

} // namespace Core
