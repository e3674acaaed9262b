/*
 * Collects process ids from pid files and sends those processes SIGTERM. openCleanupPidfiles keeps
 * a descriptor for each file's directory, readCleanupPids later reads the files through these
 * descriptors, and killCleanupPids signals the result. A file that yields no pid costs a warning
 * and does not stop the others. The directory descriptors stay open here, as the list is only
 * read.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <FileTools/FileManip.h>
#include <FileTools/PathManip.h>
#include <LoggingKit/Logging.h>
#include "Watchdog/CleanupPids.h"

using namespace std;

namespace Watchdog {

namespace {

// Ample for a pid, since INT_MAX has 10 digits.
const size_t MAX_PID_FILE_READ = 32;

enum PidFileOutcome {
	PID_FILE_READ,
	PID_FILE_UNOPENABLE,
	PID_FILE_UNREADABLE
};

PidFileOutcome readPidFile(const WorkingObjects::CleanupPidfile &file, uid_t startUid,
	pid_t &pid)
{
	string base = extractBaseName(file.path);
	struct stat info;
	// The lookup is relative to the opened directory, so a later change of the working directory
	// does not matter. A link is examined itself, not its target, and then fails the regular-file
	// test.
	if (file.dirFd == -1 || fstatat(file.dirFd, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == -1) {
		return PID_FILE_UNOPENABLE;
	}
	if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != startUid)) {
		return PID_FILE_UNREADABLE;
	}
	string contents;
	try {
		contents = safeReadFile(file.dirFd, base, MAX_PID_FILE_READ).first;
	} catch (const std::exception &) {
		return PID_FILE_UNOPENABLE;
	}
	// A file without a leading number gives 0, which is reported as unreadable rather than passed
	// on to kill().
	pid = parseCleanupPid(contents);
	return pid > 0 ? PID_FILE_READ : PID_FILE_UNREADABLE;
}

} // namespace


vector<WorkingObjects::CleanupPidfile>
openCleanupPidfiles(const Json::Value &config) {
	vector<WorkingObjects::CleanupPidfile> result;
	const Json::Value &paths = config["pidfiles_to_delete_on_exit"];
	for (Json::Value::const_iterator it = paths.begin(); it != paths.end(); it++) {
		WorkingObjects::CleanupPidfile file;
		file.path = it->asString();
		string dir = extractDirName(file.path);
		// A failed open is stored as -1 and the entry kept, so that readPidFile can report it
		// later.
		file.dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		result.push_back(file);
	}
	return result;
}

vector<pid_t>
readCleanupPids(const vector<WorkingObjects::CleanupPidfile> &files, uid_t startUid) {
	vector<pid_t> pids;
	for (const WorkingObjects::CleanupPidfile &file : files) {
		pid_t pid = 0;
		string base = extractBaseName(file.path);
		switch (readPidFile(file, startUid, pid)) {
		case PID_FILE_READ:
			pids.push_back(pid);
			break;
		case PID_FILE_UNOPENABLE:
			P_WARN("Cannot open cleanup PID file " << base << " (" << file.path << ")");
			break;
		case PID_FILE_UNREADABLE:
			P_WARN("Cannot read cleanup PID file " << base << " (" << file.path << ")");
			break;
		}
	}
	return pids;
}

pid_t
parseCleanupPid(const string &text) {
	long long value = 0;
	size_t i = 0;
	// Stops at the first character that is not a digit: "123" with a newline gives 123, while "-5"
	// or a leading space gives 0.
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
		value = value * 10 + (text[i] - '0');
		// Tested after each digit, so 2147483647 passes, 2147483648 gives 0, and `value` never
		// nears the limit of long long.
		if (value > INT_MAX) {
			return 0;
		}
	}
	return (pid_t) value;
}

void
killCleanupPids(const vector<pid_t> &pids) {
	for (pid_t pid : pids) {
		P_DEBUG("Sending SIGTERM to cleanup PID " << pid);
		if (kill(pid, SIGTERM) == -1) {
			// Saved at once, because logging may change errno. A process that has already ended
			// also arrives here.
			int e = errno;
			P_WARN("Failed to send SIGTERM to " << pid << ", error: " << e << " "
				<< strerror(e));
		}
	}
}

} // namespace Watchdog
