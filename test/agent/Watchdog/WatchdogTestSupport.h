// Helpers of the watchdog tests: running a piece of a test in a forked
// child (the watchdog's preparation changes the whole process: it exits,
// changes directory, user and OOM score), switching that child to a test
// account, a log file, and looking at files.
#ifndef _CORVANE_TEST_WATCHDOG_TEST_SUPPORT_H_
#define _CORVANE_TEST_WATCHDOG_TEST_SUPPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include <LoggingKit/Context.h>

namespace WatchdogTestSupport {

// The account the tests switch to; made by scripts/setup-test-users.sh.
extern const char TEST_USER[];
// A second account, the owner of "someone else's" files.
extern const char OTHER_TEST_USER[];

struct TestAccount {
	uid_t uid;
	gid_t gid;
};

// True when running as root and both test accounts exist; tests that need
// them skip otherwise.
bool testAccountsAvailable();
TestAccount lookUpAccount(const char *name);

struct ChildResult {
	// The wait status of the forked child.
	int status;
	// What the child (and any process it forked) reported.
	std::string report;

	bool exitedWith(int code) const;
};

// Runs `body` in a forked child under umask 077 and returns its report: the
// text `body` returns (empty for "all well"), or the text of an exception
// it threw. The report channel stays open in processes the child forks, so
// a daemonised grandchild can still report; the call returns when every
// holder has closed it.
ChildResult runInChild(const std::function<std::string ()> &body);

// In a child: takes the uid, primary gid and groups of `user`. Returns an
// error text, or empty.
std::string switchToUser(const char *user);

// A logging context writing every level to a file while it lives.
class LogFile {
public:
	explicit LogFile(const std::string &path);
	~LogFile();
	LogFile(const LogFile &) = delete;
	LogFile &operator=(const LogFile &) = delete;

	std::string contents() const;

private:
	std::string path;
	std::unique_ptr<LoggingKit::Context> context;
};

struct FileInfo {
	bool exists;
	mode_t type;    // S_IFREG, S_IFDIR, S_IFLNK...
	mode_t mode;    // permission bits with set-id and sticky bits
	uid_t uid;
	gid_t gid;
	time_t mtime;
};

// lstat() of the path.
FileInfo fileInfo(const std::string &path);
// Number of entries in a directory, without "." and "..".
int countEntries(const std::string &dir);
// Sets the access and modification times of `path` itself (not a link's
// target) to `when`.
void setFileTime(const std::string &path, time_t when);
// Whether `needle` occurs in `haystack`, and how often.
int countOccurrences(const std::string &haystack, const std::string &needle);

} // namespace WatchdogTestSupport

#endif
