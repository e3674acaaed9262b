// SpawningKit::PipeWatcher: forwards what an application process (or a
// preloader) writes to its merged standard output and error, line by line,
// for as long as the process lives: to the logging kit's application output
// (the agent's log, the application's own log file, the group's log store),
// or, when a log file is set, appended to that file.
//
// Each watcher owns one detached thread that holds a shared pointer to it;
// it ends when every holder of the pipe's write end has closed it, and
// lets go of the watcher before it counts as ended (waitForAllThreads). The
// pipe is always drained, so the application's writes never block for good.
//
// Order of use, on one thread: constructor, optional setLogFile(),
// initialize() (REQUIRES: owned by a shared pointer), start().
#ifndef _CORVANE_SPAWNING_KIT_PIPE_WATCHER_H_
#define _CORVANE_SPAWNING_KIT_PIPE_WATCHER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <FileDescriptor.h>
#include <LoggingKit/AppLogFile.h>
#include <StaticString.h>

namespace SpawningKit {

class PipeWatcher: public std::enable_shared_from_this<PipeWatcher> {
public:
	static const size_t DEFAULT_BUF_SIZE = 8192;
	// The largest CORVANE_MAX_LOG_LINE_LENGTH_BYTES that is accepted.
	static const size_t MAX_BUF_SIZE = 1024 * 1024;
	static const size_t THREAD_STACK_SIZE = 256 * 1024;

	// `name` must be a static text (the channel, for example "output").
	// `user`: whose CageFS jail the thread enters (only where the LVE
	// library is present). `appUid`/`appGid`: the application's user and
	// group, who must own `appLogFile` (empty: none) and a log file set as
	// root; when unknown, a log file set as root must be `user`'s.
	PipeWatcher(const FileDescriptor &fd, const StaticString &name,
		const std::string &appGroupName, const std::string &appLogFile,
		pid_t pid, const std::string &user, uid_t appUid = (uid_t) -1,
		gid_t appGid = (gid_t) -1);
	~PipeWatcher();
	PipeWatcher(const PipeWatcher &) = delete;
	PipeWatcher &operator=(const PipeWatcher &) = delete;

	// Lines go to `path` instead of the logging kit. Before initialize().
	void setLogFile(const std::string &path);
	// Sizes the buffer (lineLengthLimit()) and starts the thread, which
	// waits for start() before it reads.
	void initialize();
	void start();

	// Any thread. Waits until the thread of every watcher has ended (each
	// one's pipe closed and its last lines forwarded), at most
	// `timeoutMsec`; false when some still run. For the end of the agent:
	// the applications' processes have just ended, and their watchers may
	// still be forwarding their last output when the logging kit goes.
	static bool waitForAllThreads(unsigned int timeoutMsec);

	// The read size for CORVANE_MAX_LOG_LINE_LENGTH_BYTES = `value` (may be
	// null): a decimal number in 1..MAX_BUF_SIZE, else DEFAULT_BUF_SIZE.
	static size_t lineLengthLimit(const char *value);

	// Opens `path` for appending lines. As root it opens it as the
	// application's user `ownerUid`/`ownerGid`, never creates it and
	// refuses (-1, `reason` set) anything but a regular file with one link
	// owned by that user (a link or another user's file would let the
	// application aim the core's writes elsewhere); otherwise it creates
	// the file when missing and requires a regular file.
	static int openLogFile(const std::string &path, bool asRoot, uid_t ownerUid,
		gid_t ownerGid, std::string &reason);

private:
	FileDescriptor fd;
	StaticString name;
	std::string appGroupName;
	LoggingKit::AppLogFilePtr appLogFile;
	std::string user;
	pid_t pid;
	uid_t appUid;
	gid_t appGid;
	bool started;
	std::string logFile;
	boost::mutex syncher;
	boost::condition_variable cond;
	size_t bufSize;
	char *buf;

	static void threadMain(std::shared_ptr<PipeWatcher> self);
	void threadMain();
	void maybeEnterCageFs();
	// The descriptor of the log file to write to, or -1 for the logging kit.
	int openConfiguredLogFile();
	void outputChunk(int logFd, const char *data, size_t size);
	void printOrLogAppOutput(int logFd, const char *line, size_t size);
};

typedef std::shared_ptr<PipeWatcher> PipeWatcherPtr;

} // namespace SpawningKit

#endif
