// An application group's own log file ("app_log_file"), which the agent
// appends the group's output to on the application's behalf.
//
// The file lies in a directory the application's user controls, so the
// user may swap any part of its path for a symbolic link between two lines.
// The agent (often root) therefore opens it as the application's user (this
// thread's file-system ids and groups only) and accepts it only when it is a
// regular file with one link owned by that user: whatever the path leads to,
// it is then a file the user could have written itself. The descriptor is
// kept open, shared by every output reader of the group, and reopened by
// path only on reopenAppLogFiles() (log rotation) or when a new reader comes
// while the last open failed; never once per line.
//
// A refused or unopenable file sends the lines to the agent's log only, with
// one message per group and cause.
#ifndef _CORVANE_LOGGING_KIT_APP_LOG_FILE_H_
#define _CORVANE_LOGGING_KIT_APP_LOG_FILE_H_

#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/thread/mutex.hpp>
#include <StaticString.h>

namespace LoggingKit {

class AppLogFile;
typedef std::shared_ptr<AppLogFile> AppLogFilePtr;

// The group's file at `path`, shared with the group's other readers of the
// same file and owner; nullptr for an empty path. `ownerUid`/`ownerGid`: the
// application's user and group ((uid_t) -1 when unknown: as root the file is
// then refused; otherwise the agent's own user must own it).
AppLogFilePtr acquireAppLogFile(const StaticString &appGroupName, const StaticString &path,
	uid_t ownerUid, gid_t ownerGid);

// Log rotation: every live application log file is closed and opened again
// by its path before its next line. Any thread.
void reopenAppLogFiles();

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added) with this
// thread's file-system user, group and supplementary groups those of
// `uid`/`gid` when the process runs as root, restoring them afterwards.
// Returns -1 with errno set on failure.
int openAsUser(const std::string &path, int flags, mode_t mode, uid_t uid, gid_t gid);

// Why the open descriptor `fd` of `path` may not take lines for `ownerUid`,
// as the ending of "Logging for App file: <path> denied. "; empty when it
// may (a regular file with one link owned by `ownerUid`).
std::string appLogFileRefusal(int fd, uid_t ownerUid);

class AppLogFile {
public:
	AppLogFile(const std::string &appGroupName, const std::string &path,
		uid_t ownerUid, gid_t ownerGid);
	~AppLogFile();
	AppLogFile(const AppLogFile &) = delete;
	AppLogFile &operator=(const AppLogFile &) = delete;

	// Appends `size` bytes (one whole line) when the file is usable, opening
	// it first when needed. Never blocks on anything but the file.
	void write(const char *data, size_t size);

	const std::string &getPath() const { return path; }

private:
	enum State { NEEDS_OPEN, OPEN, FAILED };

	friend AppLogFilePtr acquireAppLogFile(const StaticString &, const StaticString &,
		uid_t, gid_t);
	friend void reopenAppLogFiles();

	const std::string appGroupName;
	const std::string path;
	const uid_t ownerUid;
	const gid_t ownerGid;
	boost::mutex syncher;
	State state;
	int fd;

	// Under syncher.
	void open();
	void closeForReopen();
	void retryIfFailed();
};

} // namespace LoggingKit

#endif /* _CORVANE_LOGGING_KIT_APP_LOG_FILE_H_ */
