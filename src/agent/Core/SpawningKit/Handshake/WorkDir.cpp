#include <Core/SpawningKit/Handshake/WorkDir.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileTools/FileManip.h>
#include <LoggingKit/Logging.h>
#include <qel/interruption.h>

#ifndef CORVANE_SPAWN_WORK_DIR_PARENT
	#error "CORVANE_SPAWN_WORK_DIR_PARENT must be defined by the build"
#endif

namespace SpawningKit {

static const char TEMPLATE_NAME[] = "/corvane.spawn.XXXXXXXXXX";

HandshakeWorkDir::HandshakeWorkDir(const std::string &spawnDir) {
	(void) spawnDir;
	std::string parent = workDirParent();
	char buffer[TEMPLATE_BUFFER_SIZE];
	if (!buildTemplate(parent, buffer, sizeof(buffer))) {
		throw SystemException("Cannot create a temporary directory in the format of '"
			+ parent + TEMPLATE_NAME + "'", ENAMETOOLONG);
	}
	if (mkdtemp(buffer) == nullptr) {
		int e = errno;
		throw SystemException(std::string("Cannot create a temporary directory in the format of '")
			+ parent + TEMPLATE_NAME + "'", e);
	}
	path = buffer;
}

HandshakeWorkDir::~HandshakeWorkDir() {
	if (path.empty()) {
		return;
	}
	qel::this_thread::disable_interruption di;
	qel::this_thread::disable_syscall_interruption dsi;
	try {
		removeDirTree(path);
	} catch (const std::exception &e) {
		P_WARN("Cannot remove spawn work directory " << path << ": " << e.what());
	}
}

void
HandshakeWorkDir::finalize(uid_t uid, gid_t gid) {
	finalize(path, uid, gid);
}

void
HandshakeWorkDir::finalize(const std::string &path, uid_t uid, gid_t gid) {
	qel::this_thread::disable_syscall_interruption dsi;
	int ret;
	do {
		ret = fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
	} while (ret == -1 && errno == EINTR);
}

std::string
HandshakeWorkDir::dontRemoveOnDestruction() {
	std::string result;
	result.swap(path);
	return result;
}

const char *
HandshakeWorkDir::workDirParent() {
	return CORVANE_SPAWN_WORK_DIR_PARENT;
}

bool
HandshakeWorkDir::buildTemplate(const std::string &parent, char *buffer, size_t size) {
	size_t nameLen = sizeof(TEMPLATE_NAME) - 1;
	if (parent.size() + nameLen + 1 > size) {
		return false;
	}
	memcpy(buffer, parent.data(), parent.size());
	memcpy(buffer + parent.size(), TEMPLATE_NAME, nameLen + 1);
	return true;
}

} // namespace SpawningKit
