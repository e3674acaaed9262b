/*
 * Sets up the state of one handshake and provides the small helpers that the waiting and
 * error-building code shares. The constructor only stores its arguments and checks the session; no
 * thread starts here. The error paths first sleep briefly, then build an exception and let
 * fillDiagnostics() add the pid, output and environment dump.
 */
#include <Core/SpawningKit/Handshake/Perform.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <qel/syscalls.h>

namespace SpawningKit {

HandshakePerform::HandshakePerform(HandshakeSession &_session, pid_t _pid,
	const FileDescriptor &_stdinFd, const FileDescriptor &_stdoutAndErrFd,
	const std::string &_appLogFile)
	: session(_session),
	  config(_session.config),
	  pid(_pid),
	  stdinFd(_stdinFd),
	  stdoutAndErrFd(_stdoutAndErrFd),
	  appLogFile(_appLogFile),
	  processExited(false),
	  finishState(NOT_FINISHED),
	  finishSignalWatcherErrorCategory(INTERNAL_ERROR),
	  socketIsNowPingable(false)
{
	assert(_session.context != NULL);
	assert(_session.context->isFinalized());
	assert(_session.config != NULL);
}

std::string
HandshakePerform::getStdoutErrData() const {
	if (stdoutAndErrCapturer != nullptr) {
		return stdoutAndErrCapturer->getData();
	} else {
		return "(not available)";
	}
}

void
HandshakePerform::sleepShortlyToCaptureMoreStdoutStderr() {
	qel::syscalls::usleep(50000);
}

bool
HandshakePerform::responseFileExists(int dirFd, const char *name) {
	struct stat buf;
	// A descriptor of -1 stands for a directory that is not open, and any fstatat() failure also
	// reads as absent. Links are not followed, so even a dangling one is seen as a link and counts
	// as present.
	if (dirFd == -1 || fstatat(dirFd, name, &buf, AT_SYMLINK_NOFOLLOW) == -1) {
		return false;
	}
	return S_ISREG(buf.st_mode) || S_ISLNK(buf.st_mode);
}

void
HandshakePerform::fillDiagnostics(SpawnException &e, HandshakeSession &session,
	pid_t pid, const BackgroundIOCapturerPtr &capturer)
{
	e.setSubprocessPid(pid);
	e.setStdoutAndErrData(capturer != nullptr ? capturer->getData()
		: std::string("(not available)"));
	loadBasicInfoFromEnvDumpDir(e, session);
	loadAnnotationsFromEnvDumpDir(e, session);
}

void
HandshakePerform::fillDiagnostics(SpawnException &e) const {
	fillDiagnostics(e, session, pid, stdoutAndErrCapturer);
}

} // namespace SpawningKit
