#include "SpawnEnvSetupper/AppLogFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SpawnEnvSetupper {

namespace {

// The capital letter that begins the second sentence is the Cyrillic U+0410
// ("\xd0\x90"), as this message has always been printed.
const char MSG_WRONG_OWNER[] = "Wrong (uid/gid) for file: %s Permission denied. "
	"\xd0\x90n attempt to use the file not owned by user for logging %s output\n";
const char MSG_OPEN_FAILED[] = "opening file: %s for logging %s failed. Error: %s\n";

} // anonymous namespace

void
initializeAppLogFile(const Json::Value &args, uid_t uid, gid_t gid) {
	std::string path = args["log_file"].asString();
	if (path.empty()) {
		return;
	}
	std::string groupName = args["app_group_name"].asString();
	struct stat buf;
	if (stat(path.c_str(), &buf) == 0 && (buf.st_uid != uid || buf.st_gid != gid)) {
		fprintf(stderr, MSG_WRONG_OWNER, path.c_str(), groupName.c_str());
		return;
	}
	int fd;
	do {
		fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		int e = errno;
		fprintf(stderr, MSG_OPEN_FAILED, path.c_str(), groupName.c_str(), strerror(e));
		return;
	}
	close(fd);
}

} // namespace SpawnEnvSetupper
