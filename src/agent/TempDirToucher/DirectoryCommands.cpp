#include "TempDirToucher/DirectoryCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/bind/bind.hpp>

#include <Exceptions.h>
#include <FileTools/TreeTouch.h>
#include <ProcessManagement/Spawn.h>
#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Report.h"

namespace TempDirToucher {

namespace {

// The exit status of a child that could not execute its program (the
// shell's convention); the program itself never gives it.
const int EXEC_FAILED_STATUS = 127;

const char RM[] = "/bin/rm";

// The texts that report one command's failures.
struct CommandMessages {
	const char *cannotWait;
	const char *failed;
};

const CommandMessages TOUCH_MESSAGES = { MSG_CANNOT_WAIT_FOR_TOUCH, MSG_TOUCH_FAILED };
const CommandMessages REMOVE_MESSAGES = { MSG_CANNOT_WAIT_FOR_REMOVE, MSG_REMOVE_FAILED };

// Without following a symbolic link put in the directory's place since the
// caller checked it. O_PATH: entering needs no right to read, as with chdir().
void
changeToDirInChild(const std::string &dir) {
	int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1 || fchdir(fd) == -1) {
		int e = errno;
		failInChild(MSG_CANNOT_CHDIR, dir.c_str(), strerror(e), e);
	}
	close(fd);
	useTreeTouchEnvironment();
}

void
reportExecFailureInChild(const char **, int errcode) {
	fprintf(stderr, MSG_CANNOT_EXECUTE, strerror(errcode), errcode);
	fflush(stderr);
	_exit(EXEC_FAILED_STATUS);
}

// The exit status as a shell reports it: 128 + the signal for a child that
// a signal ended.
int
exitStatusOf(int waitStatus) {
	if (WIFSIGNALED(waitStatus)) {
		return 128 + WTERMSIG(waitStatus);
	}
	return WEXITSTATUS(waitStatus);
}

// Runs argv and waits. Returns the child's exit status (0 also when it was
// reaped elsewhere, so its status is unknown). Exits with status 1 when the
// fork or the wait fails.
int
runAndWait(const char **argv, const std::string &dir, const CommandMessages &messages,
	const AfterForkCallback &afterFork)
{
	SubprocessInfo info;
	try {
		runCommand(argv, info, true, false, afterFork, reportExecFailureInChild);
	} catch (const SystemException &e) {
		if (info.pid == -1) {
			fail(MSG_CANNOT_FORK, strerror(e.code()), e.code());
		} else if (e.code() != ESRCH && e.code() != EPERM) {
			fail(messages.cannotWait, dir.c_str());
		}
		return 0;
	}
	if (info.status == SUBPROCESS_STATUS_UNAVAILABLE) {
		return 0;
	}
	return exitStatusOf(info.status);
}

} // anonymous namespace

bool
touchDirectory(const std::string &dir) {
	int status = runAndWait(const_cast<const char **>(TREE_TOUCH_COMMAND), dir, TOUCH_MESSAGES,
		boost::bind(changeToDirInChild, boost::cref(dir)));
	if (status == 0) {
		return true;
	}
	printError(MSG_TOUCH_FAILED, dir.c_str(), status);
	if (status == EXEC_FAILED_STATUS) {
		exit(1);
	}
	return false;
}

void
removeDirectory(const std::string &dir) {
	const char *argv[] = { RM, "-rf", "--", dir.c_str(), nullptr };
	int status = runAndWait(argv, dir, REMOVE_MESSAGES, AfterForkCallback());
	if (status != 0) {
		fail(MSG_REMOVE_FAILED, dir.c_str(), status);
	}
}

} // namespace TempDirToucher
