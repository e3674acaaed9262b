/*
 * Forks a child for a piece of a test and gathers two results from it: a text report sent through
 * a pipe, and the status from waitpid. The child leaves with code 0 whether its body returned or
 * threw, so failures travel in the text, and a status other than 0 means the body ended the
 * process itself. The remaining helpers change the child's account, point the global logging
 * context at a file, and read back file metadata, directory sizes and log text for assertions.
 */
#include "WatchdogTestSupport.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <ConfigKit/DummyTranslator.h>
#include <IOTools/TimedIO.h>
#include <qel/thread.h>

#include "TestSupport.h"

namespace WatchdogTestSupport {

const char TEST_USER[] = "cvn_test_a";
const char OTHER_TEST_USER[] = "cvn_test_b";

namespace {

// Every test may start threads that are interrupted inside system calls.
class QelEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
	}
};

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it.
const ::testing::Environment *const qelEnvironment =
	::testing::AddGlobalTestEnvironment(new QelEnvironment());

} // namespace

bool
testAccountsAvailable() {
	return geteuid() == 0 && getpwnam(TEST_USER) != nullptr
		&& getpwnam(OTHER_TEST_USER) != nullptr;
}

TestAccount
lookUpAccount(const char *name) {
	struct passwd *pw = getpwnam(name);
	if (pw == nullptr) {
		throw std::runtime_error(std::string("no such user: ") + name);
	}
	return TestAccount { pw->pw_uid, pw->pw_gid };
}

bool
ChildResult::exitedWith(int code) const {
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

ChildResult
runInChild(const std::function<std::string ()> &body) {
	int fds[2];
	if (pipe(fds) != 0) {
		throw std::runtime_error("pipe failed");
	}
	pid_t pid = fork();
	if (pid == -1) {
		throw std::runtime_error("fork failed");
	}
	if (pid == 0) {
		close(fds[0]);
		umask(077);
		std::string report;
		try {
			report = body();
		} catch (const std::exception &e) {
			report = std::string("exception: ") + e.what();
		} catch (...) {
			report = "unknown exception";
		}
		try {
			writeExact(fds[1], report);
		} catch (const std::exception &) {
			// The parent reads until every holder closed the channel.
		}
		// Skips the exit handlers and static destructors inherited from the test process, which
		// would otherwise run a second time here.
		_exit(0);
	}
	// The parent must drop its own writing end, or readAll() would never see end of file.
	close(fds[1]);
	ChildResult result;
	result.report = readAll(fds[0], std::numeric_limits<size_t>::max()).first;
	close(fds[0]);
	while (waitpid(pid, &result.status, 0) == -1 && errno == EINTR) { }
	return result;
}

std::string
switchToUser(const char *user) {
	struct passwd *pw = getpwnam(user);
	if (pw == nullptr) {
		return std::string("no such user: ") + user;
	}
	// The order matters: groups and gid are changed while still root, because setuid() gives up
	// the privilege both need.
	if (initgroups(user, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0
	 || setuid(pw->pw_uid) != 0)
	{
		return std::string("cannot switch to ") + user + ": " + strerror(errno);
	}
	return std::string();
}

LogFile::LogFile(const std::string &_path)
	: path(_path)
{
	Json::Value config(Json::objectValue);
	config["level"] = "debug3";
	config["target"] = path;
	config["redirect_stderr"] = false;
	context.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
	LoggingKit::context = context.get();
}

LogFile::~LogFile() {
	// Runs before the members are destroyed, so the global pointer never refers to a freed
	// context.
	LoggingKit::context = nullptr;
}

std::string
LogFile::contents() const {
	try {
		return TestSupport::readFile(path);
	} catch (const std::runtime_error &) {
		return std::string();
	}
}

FileInfo
fileInfo(const std::string &path) {
	// Zeroes the fields, so a path that lstat() cannot reach comes back with exists false.
	FileInfo info = FileInfo();
	struct stat buf;
	if (lstat(path.c_str(), &buf) == 0) {
		info.exists = true;
		info.type = buf.st_mode & S_IFMT;
		info.mode = buf.st_mode & 07777;
		info.uid = buf.st_uid;
		info.gid = buf.st_gid;
		info.mtime = buf.st_mtime;
	}
	return info;
}

int
countEntries(const std::string &dir) {
	DIR *d = opendir(dir.c_str());
	if (d == nullptr) {
		return -1;
	}
	int count = 0;
	while (struct dirent *entry = readdir(d)) {
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
			count++;
		}
	}
	closedir(d);
	return count;
}

void
setFileTime(const std::string &path, time_t when) {
	struct timespec times[2];
	times[0].tv_sec = times[1].tv_sec = when;
	times[0].tv_nsec = times[1].tv_nsec = 0;
	if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
		throw std::runtime_error("cannot set the time of " + path);
	}
}

int
countOccurrences(const std::string &haystack, const std::string &needle) {
	int count = 0;
	// Stepping by one position counts overlapping matches: "aa" is found twice in "aaa".
	for (size_t pos = haystack.find(needle); pos != std::string::npos;
		pos = haystack.find(needle, pos + 1))
	{
		count++;
	}
	return count;
}

} // namespace WatchdogTestSupport
