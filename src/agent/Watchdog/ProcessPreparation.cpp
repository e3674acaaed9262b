#include "Watchdog/ProcessPreparation.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/TimedIO.h>
#include <LoggingKit/Logging.h>
#include <SystemTools/ProcessStatus.h>
#include <SystemTools/UserDatabase.h>
#include "Watchdog/CleanupPids.h"
#include "Watchdog/StarterChannel.h"

using namespace std;

namespace Watchdog {

namespace {

const mode_t PID_FILE_MODE = 0644;
const mode_t REPORT_FILE_MODE = 0600;

void
throwFileError(const string &message, int e, const string &path) {
	throw FileSystemException(message, e, path);
}

// Why an existing entry at the path may not be written by us, or 0. A
// second name for the file (a hard link planted beside our path) could be
// one of our own files elsewhere, such as a system file when we are root.
int
refusalReason(const struct stat &buf) {
	if (!S_ISREG(buf.st_mode)) {
		return EINVAL;
	}
	if (buf.st_uid != geteuid() || buf.st_nlink != 1) {
		return EPERM;
	}
	return 0;
}

// Opens `path` for writing with our starting (often root) privileges, in a
// directory that others may be able to write to. A symbolic link planted at
// the path is refused instead of followed, a FIFO cannot block us, and a
// file that someone else owns or that has another name is left untouched;
// only a regular file of our own with this one name is truncated and given
// `mode`, so an old file never keeps a wider one.
// Throws FileSystemException `message` with the reason.
int
openOwnFileForWriting(const string &path, mode_t mode, const string &message) {
	int fd;
	do {
		fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
			mode);
	} while (fd == -1 && errno == EINTR);
	if (fd == -1) {
		throwFileError(message, errno, path);
	}

	FdGuard guard(fd, nullptr, 0);
	struct stat buf;
	if (fstat(fd, &buf) == -1) {
		throwFileError(message, errno, path);
	}
	int reason = refusalReason(buf);
	if (reason != 0) {
		throwFileError(message, reason, path);
	}
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1
	 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1
	 || ftruncate(fd, 0) == -1
	 || fchmod(fd, mode) == -1)
	{
		throwFileError(message, errno, path);
	}
	guard.clear();
	return fd;
}

[[noreturn]] void
throwPrivilegeError(const string &user, const string &group, const string &what, int e) {
	throw SystemException("Unable to lower Corvane watchdog's privilege to that of user '"
		+ user + "' and group '" + group + "': " + what, e);
}

// With "user" equal to "default_user", applications run as the agents'
// own user and so pass the API servers' peer-credential check as if they
// were the agents.
void
warnIfAgentsShareTheAppUser(const Json::Value &config, const string &user) {
	const Json::Value &defaultUser = config["default_user"];
	if (defaultUser.isString() && defaultUser.asString() == user) {
		P_WARN("WARNING: the configuration keys 'user' and 'default_user' have the same value '"
			<< user << "'. Applications then run as the same operating system user as the"
			" Corvane agents, and each of them can use the agents' administrative APIs"
			" with full rights. Please set 'user' to a dedicated account.");
	}
}

void
setEnvironmentOfUser(const OsUser &osUser) {
	setenv("USER", osUser.pwd.pw_name, 1);
	setenv("HOME", osUser.pwd.pw_dir, 1);
	setenv("UID", to_string(osUser.pwd.pw_uid).c_str(), 1);
}

// EPERM: alive, under another user. A zombie (killed, not yet reaped) is
// gone; a process whose state cannot be read counts as alive.
bool
processIsAlive(pid_t pid) {
	if (kill(pid, 0) == -1 && errno != EPERM) {
		return false;
	}
	char state;
	pid_t sid;
	return !readProcessStateAndSession(pid, state, sid) || state != 'Z';
}

} // namespace


void
maybeSetsid(const Json::Value &config) {
	if (config["setsid"].asBool()) {
		setsid();
	}
}

void
maybeDaemonize(const Json::Value &config) {
	if (!config["daemonize"].asBool()) {
		return;
	}
	// The starting process exits with the background watchdog's verdict,
	// so that a failed start is never reported as a success.
	forkAndWaitForReadiness();
	setsid();
	redirectStdinToNull();
}

void
redirectStdinToNull() {
	int fd = open("/dev/null", O_RDONLY);
	if (fd != -1) {
		dup2(fd, 0);
		if (fd != 0) {
			close(fd);
		}
	}
}

pid_t
readPidFile(const string &path) {
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		return 0;
	}
	char buffer[32];
	ssize_t size;
	do {
		size = read(fd, buffer, sizeof(buffer));
	} while (size == -1 && errno == EINTR);
	close(fd);
	return size > 0 ? parseCleanupPid(string(buffer, size)) : 0;
}

void
refuseIfAnotherWatchdogRuns(const Json::Value &config) {
	const Json::Value &pidFile = config["watchdog_pid_file"];
	if (pidFile.isNull()) {
		return;
	}
	string path = pidFile.asString();
	pid_t pid = readPidFile(path);
	if (pid <= 0 || pid == getpid()) {
		return;
	}
	if (processIsAlive(pid)) {
		throw RuntimeException("Another watchdog (PID " + to_string(pid)
			+ ") is already running with the pid file " + path);
	}
}

void
createPidFile(const Json::Value &config) {
	const Json::Value &pidFile = config["watchdog_pid_file"];
	if (pidFile.isNull()) {
		return;
	}
	string path = pidFile.asString();
	string message = "Cannot create PID file " + path;
	int fd = openOwnFileForWriting(path, PID_FILE_MODE, message);
	FdGuard guard(fd, nullptr, 0);
	try {
		writeExact(fd, to_string(getpid()));
	} catch (const SystemException &e) {
		throwFileError(message, e.code(), path);
	}
	guard.runNow();
}

int
openStartupReportFile(const Json::Value &config) {
	const Json::Value &reportFile = config["startup_report_file"];
	if (reportFile.isNull()) {
		return -1;
	}
	string path = reportFile.asString();
	int fd = openOwnFileForWriting(path, REPORT_FILE_MODE, "Cannot open report file " + path);
	P_LOG_FILE_DESCRIPTOR_OPEN(fd);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(fd, "WorkingObjects: startupReportFile");
	return fd;
}

void
chdirToTmpDir(const Json::Value &config) {
	const Json::Value &pidFiles = config["pidfiles_to_delete_on_exit"];
	if (!pidFiles.isArray() || pidFiles.empty()) {
		return;
	}
	string first = pidFiles[0].asString();
	string::size_type slash = first.rfind('/');
	if (slash == string::npos || slash == 0) {
		// A bare name is already relative to the working directory, and
		// "/x.pid" is reachable from anywhere.
		return;
	}
	string dir = first.substr(0, slash);
	if (chdir(dir.c_str()) == -1) {
		throw RuntimeException("Cannot change working directory to " + dir);
	}
}

void
lowerPrivilege(const Json::Value &config) {
	const Json::Value &userValue = config["user"];
	if (geteuid() != 0 || !userValue.isString() || userValue.asString().empty()) {
		return;
	}
	string user = userValue.asString();

	OsUser osUser;
	if (!lookupSystemUserByName(user, osUser)) {
		throw NonExistentUserException("Operating system user '" + user + "' does not exist");
	}
	uid_t uid = osUser.pwd.pw_uid;
	gid_t gid = osUser.pwd.pw_gid;
	string group = lookupSystemGroupnameByGid(gid);
	warnIfAgentsShareTheAppUser(config, user);

	if (initgroups(user.c_str(), gid) != 0) {
		throwPrivilegeError(user, group, "cannot set supplementary groups", errno);
	}
	if (setgid(gid) != 0) {
		throwPrivilegeError(user, group, "cannot set group ID to " + to_string(gid), errno);
	}
	if (setuid(uid) != 0) {
		throwPrivilegeError(user, group, "cannot set user ID to " + to_string(uid), errno);
	}
	// The identity change cleared it; crash dumps and /proc access need it.
	prctl(PR_SET_DUMPABLE, 1);
	setEnvironmentOfUser(osUser);
}

} // namespace Watchdog
