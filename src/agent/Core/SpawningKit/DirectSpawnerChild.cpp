// The child's side of a direct spawn, between fork and exec.
#include <Core/SpawningKit/DirectSpawner.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <ProcessManagement/Utils.h>
#include <Utils/AsyncSignalSafeUtils.h>

namespace SpawningKit {

namespace ASSU = AsyncSignalSafeUtils;

namespace {

// The lowest descriptor that no dup2 below writes to.
const int FIRST_FREE_FD = 5;

// A copy of `fd` at FIRST_FREE_FD or above, or `fd` itself when it already
// is there (or the copy fails: the exec then fails visibly on its channel).
int
moveAboveReserved(int fd) {
	if (fd >= FIRST_FREE_FD) {
		return fd;
	}
	int moved = fcntl(fd, F_DUPFD, FIRST_FREE_FD);
	return moved == -1 ? fd : moved;
}

void
dupOnto(int from, int to) {
	while (dup2(from, to) == -1 && errno == EINTR) { }
}

} // anonymous namespace

void
execSpawnEnvSetupperInChild(int stdinReadEnd, int outputWriteEnd,
	const char *agentPath, const char *workDir)
{
	char buf[1024];
	const char *end = buf + sizeof(buf);

	// The process leads a group of its own, so that the children it starts
	// can be ended with it (ProcessManagement/ProcessGroups.h).
	setpgid(0, 0);
	resetSignalHandlersAndMask();
	disableMallocDebugging();

	// A pipe end on 0..4 would be overwritten by one of the dup2s below
	// before it is copied (a core started with few descriptors open), so
	// both move out of the way first.
	stdinReadEnd = moveAboveReserved(stdinReadEnd);
	outputWriteEnd = moveAboveReserved(outputWriteEnd);
	dupOnto(stdinReadEnd, 3);
	dupOnto(outputWriteEnd, 4);
	dupOnto(3, 0);
	dupOnto(4, 1);
	dupOnto(4, 2);
	closeAllFileDescriptors(2, false);

	execlp(agentPath, agentPath, "spawn-env-setupper", workDir, "--before",
		(const char *) nullptr);

	int e = errno;
	char *pos = buf;
	pos = ASSU::appendData(pos, end, "Cannot execute \"");
	pos = ASSU::appendData(pos, end, agentPath);
	pos = ASSU::appendData(pos, end, "\": ");
	pos = ASSU::appendData(pos, end, ASSU::limitedStrerror(e, "Unknown error"));
	pos = ASSU::appendData(pos, end, " (errno=");
	pos = ASSU::appendInteger<int, 10>(pos, end, e);
	pos = ASSU::appendData(pos, end, ")\n");
	ASSU::printError(buf, pos - buf);
	_exit(1);
}

} // namespace SpawningKit
