/*
 * Drains an application's output pipe on a detached thread and passes it on line by line, to an
 * opened log file or else to the logging kit. initialize() sizes the buffer and creates the
 * thread, which tries the CageFS jail and then waits for start() before it opens the log file and
 * reads. The thread's own shared pointer keeps the watcher alive until the read loop ends. A
 * process-wide count of live threads, raised before a thread is created and lowered after it
 * dropped its watcher, lets waitForAllThreads() wait for the last output.
 */
#include <Core/SpawningKit/PipeWatcher.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <Core/SpawningKit/Lve.h>
#include <Core/SpawningKit/LveLoggingDecorator.h>
#include <DataStructures/HashedStaticString.h>
#include <Exceptions.h>
#include <LoggingKit/AppOutput.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/UserDatabase.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

namespace SpawningKit {

using namespace std;

namespace {

// The watcher threads that have not ended yet. Never destroyed: a detached
// thread may end after the static destructors have run.
struct LiveThreads {
	boost::mutex mutex;
	boost::condition_variable ended;
	unsigned int count = 0;
};

LiveThreads &
liveThreads() {
	static LiveThreads *live = new LiveThreads();
	return *live;
}

void
threadBegins() {
	LiveThreads &live = liveThreads();
	boost::lock_guard<boost::mutex> l(live.mutex);
	live.count++;
}

void
threadEnded() {
	LiveThreads &live = liveThreads();
	boost::lock_guard<boost::mutex> l(live.mutex);
	live.count--;
	live.ended.notify_all();
}

} // anonymous namespace

bool
PipeWatcher::waitForAllThreads(unsigned int timeoutMsec) {
	LiveThreads &live = liveThreads();
	boost::unique_lock<boost::mutex> l(live.mutex);
	// The predicate is tested before the first wait and again at the timeout, so a count already
	// at zero returns true at once and spurious wake-ups don't matter.
	return live.ended.wait_for(l, boost::chrono::milliseconds(timeoutMsec),
		[&live]() { return live.count == 0; });
}

// The watcher reads through a descriptor of its own, so that whoever gave
// it the pipe may close theirs at any time without closing (or, once the
// number is reused, redirecting) the watcher's reads.
static FileDescriptor
ownCopyOf(const FileDescriptor &fd) {
	if (fd == -1) {
		return fd;
	}
	// Close-on-exec keeps the copy out of programs the agent executes; an inherited copy of a pipe
	// end would stay open there.
	int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy == -1) {
		int e = errno;
		throw SystemException("Cannot duplicate the application output pipe", e);
	}
	return FileDescriptor(copy, __FILE__, __LINE__);
}

// `buf` stays null until initialize(), so a watcher that never got that far can still be
// destroyed. The log file is acquired here, before a thread exists, and an exception leaves
// nothing to undo in the thread count.
PipeWatcher::PipeWatcher(const FileDescriptor &_fd, const StaticString &_name,
	const string &_appGroupName, const string &_appLogFile, pid_t _pid,
	const string &_user, uid_t _appUid, gid_t _appGid)
	: fd(ownCopyOf(_fd)),
	  name(_name),
	  appGroupName(_appGroupName),
	  appLogFile(LoggingKit::acquireAppLogFile(_appGroupName, _appLogFile, _appUid, _appGid)),
	  user(_user),
	  pid(_pid),
	  appUid(_appUid),
	  appGid(_appGid),
	  started(false),
	  bufSize(DEFAULT_BUF_SIZE),
	  buf(nullptr)
	{ }

PipeWatcher::~PipeWatcher() {
	delete[] buf;
}

void
PipeWatcher::setLogFile(const string &path) {
	logFile = path;
}

size_t
PipeWatcher::lineLengthLimit(const char *value) {
	if (value == nullptr || *value == '\0') {
		return DEFAULT_BUF_SIZE;
	}
	size_t result = 0;
	for (const char *p = value; *p != '\0'; p++) {
		if (*p < '0' || *p > '9') {
			return DEFAULT_BUF_SIZE;
		}
		// Testing the limit after each digit also rules out overflow: `result` is at most 1048576
		// before the multiplication. For "1048577" it goes from 104857 to 1048577, which exceeds
		// the limit and yields 8192.
		result = result * 10 + (*p - '0');
		if (result > MAX_BUF_SIZE) {
			return DEFAULT_BUF_SIZE;
		}
	}
	return result == 0 ? DEFAULT_BUF_SIZE : result;
}

void
PipeWatcher::initialize() {
	const char *value = getenv("CORVANE_MAX_LOG_LINE_LENGTH_BYTES");
	bufSize = lineLengthLimit(value);
	// The default is also the answer for a rejected value, so the text itself has to tell a
	// mistake from an explicit 8192. An unset or empty variable gives no warning.
	if (value != nullptr && *value != '\0' && bufSize == DEFAULT_BUF_SIZE
	 && strcmp(value, "8192") != 0)
	{
		P_WARN("CORVANE_MAX_LOG_LINE_LENGTH_BYTES must be a number from 1 to "
			<< MAX_BUF_SIZE << "; using " << DEFAULT_BUF_SIZE);
	}
	buf = new char[bufSize];
	// The thread takes the only reference of its own out of the holder, so
	// that it has let go of the watcher (whose last release also releases
	// the application log file) by the time it counts as ended.
	auto holder = make_shared<shared_ptr<PipeWatcher>>(shared_from_this());
	// Counted before the thread exists; otherwise waitForAllThreads() could see zero while a new
	// thread has yet to run. The catch block takes the count back when creation fails.
	threadBegins();
	try {
		qel::thread thr([holder]() { threadMain(std::move(*holder)); },
			"PipeWatcher: PID " + toString(pid) + " " + name + ", fd " + toString((int) fd),
			THREAD_STACK_SIZE);
		thr.detach();
	} catch (...) {
		threadEnded();
		throw;
	}
}

void
PipeWatcher::start() {
	boost::lock_guard<boost::mutex> l(syncher);
	// Set under `syncher`, so the flag cannot change between the thread's test of it and its wait,
	// which would lose the wake-up.
	started = true;
	cond.notify_all();
}

void
PipeWatcher::threadMain(shared_ptr<PipeWatcher> self) {
	// A guard rather than plain statements at the end, so that an exception or interruption in the
	// thread also drops the watcher and then lowers the count, in this order.
	struct EndGuard {
		shared_ptr<PipeWatcher> &self;
		~EndGuard() {
			self.reset();
			threadEnded();
		}
	} guard { self };
	TRACE_POINT();
	self->threadMain();
}

// A failed jail entry is only a warning: the thread goes on and forwards output without the jail.
void
PipeWatcher::maybeEnterCageFs() {
	// CageFS exists only with the LVE library; without it there is nothing
	// to try and nothing to warn about.
	if (user.empty()
	 || !adhoc_lve::LveInitSignleton::getInstance(nullptr).is_lve_available())
	{
		return;
	}
	OsUser entry;
	if (lookupSystemUserByName(user, entry)) {
		string error;
		if (enterLveJail(&entry.pwd, error) < 0) {
			P_WARN("Entering to user's cagefs failed: " << error);
		}
	} else {
		P_WARN("Entering to user's cagefs failed: Cannot get user's("
			<< user << ") information");
	}
}

int
PipeWatcher::openLogFile(const string &path, bool asRoot, uid_t ownerUid,
	gid_t ownerGid, string &reason)
{
	// O_NONBLOCK keeps the open from hanging when the path is a FIFO without a reader. O_APPEND
	// puts each write at the current end of the file, also when others write to it.
	int flags = O_WRONLY | O_APPEND | O_NONBLOCK;
	int logFd = asRoot
		? LoggingKit::openAsUser(path, flags, 0, ownerUid, ownerGid)
		: LoggingKit::openAsUser(path, flags | O_CREAT, 0600, ownerUid, ownerGid);
	if (logFd == -1) {
		int e = errno;
		reason = string(strerror(e)) + " (errno=" + toString(e) + ")";
		return -1;
	}
	// The check looks at the opened descriptor and not at the path, so what is checked is the very
	// file that will be written.
	reason = LoggingKit::appLogFileRefusal(logFd, asRoot ? ownerUid : geteuid());
	if (reason.empty()) {
		return logFd;
	}
	close(logFd);
	return -1;
}

int
PipeWatcher::openConfiguredLogFile() {
	if (logFile.empty()) {
		return -1;
	}
	bool asRoot = geteuid() == 0;
	uid_t ownerUid = appUid;
	gid_t ownerGid = appGid;
	string reason;
	// (uid_t) -1 and (gid_t) -1 mean unknown. One missing id is enough to take both from the user
	// database, so uid and gid come from the same entry.
	if (asRoot && (ownerUid == (uid_t) -1 || ownerGid == (gid_t) -1)) {
		OsUser entry;
		if (!user.empty() && lookupSystemUserByName(user, entry)) {
			ownerUid = entry.pwd.pw_uid;
			ownerGid = entry.pwd.pw_gid;
		} else {
			reason = "the application's user is unknown";
		}
	}
	int logFd = reason.empty()
		? openLogFile(logFile, asRoot, ownerUid, ownerGid, reason)
		: -1;
	if (logFd == -1) {
		P_ERROR("Cannot open log file " << logFile << ": " << reason
			<< "; the output of process " << pid << " goes to the agent's log instead");
	}
	return logFd;
}

void
PipeWatcher::threadMain() {
	TRACE_POINT();
	maybeEnterCageFs();
	{
		boost::unique_lock<boost::mutex> l(syncher);
		// The loop covers spurious wake-ups, and a start() that came before this thread got here
		// is seen without waiting.
		while (!started) {
			cond.wait(l);
		}
	}

	int logFd = openConfiguredLogFile();
	while (!qel::this_thread::interruption_requested()) {
		ssize_t ret = qel::syscalls::read(fd, buf, bufSize);
		if (ret == 0) {
			break;
		} else if (ret == -1) {
			int e = errno;
			// A reset connection counts as the end of the output, like a read of 0 bytes, and is
			// not worth a warning.
			if (e == ECONNRESET) {
				break;
			} else if (e != EAGAIN) {
				P_WARN("Cannot read from process " << pid << " " << name << ": "
					<< strerror(e) << " (errno=" << e << ")");
				break;
			}
		} else {
			outputChunk(logFd, buf, ret);
		}
	}
	if (logFd != -1) {
		close(logFd);
	}
}

void
PipeWatcher::outputChunk(int logFd, const char *data, size_t size) {
	// Drops one final newline, which would otherwise yield an extra empty line. "a\nb\n" shrinks
	// from 4 to 3 bytes and gives "a" and "b"; a lone "\n" still gives one empty line. Nothing is
	// carried over between calls, so text cut by the end of a read is output as a line of its own.
	if (size > 0 && data[size - 1] == '\n') {
		size--;
	}
	const char *end = data + size;
	const char *pos = data;
	while (true) {
		const char *newline = static_cast<const char *>(memchr(pos, '\n', end - pos));
		if (newline == nullptr) {
			printOrLogAppOutput(logFd, pos, end - pos);
			return;
		}
		printOrLogAppOutput(logFd, pos, newline - pos);
		pos = newline + 1;
	}
}

void
PipeWatcher::printOrLogAppOutput(int logFd, const char *line, size_t size) {
	if (logFd != -1) {
		struct iovec pieces[2];
		pieces[0].iov_base = const_cast<char *>(line);
		pieces[0].iov_len = size;
		pieces[1].iov_base = const_cast<char *>("\n");
		pieces[1].iov_len = 1;
		// Line and newline go out in one call, so with O_APPEND another writer's line does not
		// land between them.
		if (writev(logFd, pieces, 2) == -1) {
			// A full disk loses the line, never the process's output pipe.
		}
	} else {
		LoggingKit::logAppOutput(HashedStaticString(appGroupName), pid, name,
			line, (unsigned int) size, appLogFile.get());
	}
}

} // namespace SpawningKit
