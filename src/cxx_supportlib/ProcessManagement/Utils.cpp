/*
 * Prepares a forked child for its new program: default signal handling, no allocator-debugging
 * variables, no stray descriptors, and a program search that for root ignores PATH. Closing
 * descriptors depends on getHighestFileDescriptor(), which asks a short-lived probing child over a
 * pipe and uses the descriptor limit when no answer comes. The exec helpers return only on
 * failure, with the reason in errno, which printExecError() can turn into a message built in a
 * fixed buffer.
 */
#include <ProcessManagement/Utils.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Utils/AsyncSignalSafeUtils.h>

namespace ASSU = AsyncSignalSafeUtils;

const char SAFE_ROOT_PATH[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

namespace {

// How long the parent waits, per poll, for the probing child's answer.
const int HIGHEST_FD_POLL_TIMEOUT_MSEC = 30;

const int RESET_SIGNALS[] = {
	SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV,
	SIGSYS, SIGPIPE, SIGALRM, SIGTERM, SIGURG, SIGSTOP, SIGTSTP, SIGCONT,
	SIGCHLD, SIGUSR1, SIGUSR2
};

const int CRASH_SIGNALS[] = { SIGSEGV, SIGPIPE, SIGBUS, SIGILL, SIGFPE, SIGABRT };

const char *const MALLOC_DEBUGGING_VARIABLES[] = {
	"MALLOC_FILL_SPACE", "MALLOC_PROTECT_BEFORE", "MallocGuardEdges",
	"MallocScribble", "MallocPreScribble", "MallocCheckHeapStart",
	"MallocCheckHeapEach", "MallocCheckHeapAbort", "MallocBadFreeAbort",
	"MALLOC_CHECK_"
};

const char GMALLOC_LIBRARY[] = "/usr/lib/libgmalloc.dylib";

// Installs `handler` (flags SA_RESTART, empty mask) for each of `signals`;
// failures (such as SIGSTOP's) are ignored. Async-signal-safe.
template<size_t count>
void
setHandlers(const int (&signals)[count], void (*handler)(int)) {
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = handler;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
	for (int signo: signals) {
		sigaction(signo, &action, nullptr);
	}
}

// Ends a crashing probe quietly; the parent then sees end of file on the pipe and uses the
// descriptor limit.
void
exitOnCrash(int) {
	_exit(1);
}

// Body of the probing child: lists its own descriptor directory and writes
// the highest number to `writeFd`.
[[noreturn]] void
reportHighestFileDescriptor(int writeFd) {
	resetSignalHandlersAndMask();
	setHandlers(CRASH_SIGNALS, exitOnCrash);

	struct stat devStat, devFdStat;
	if (stat("/dev", &devStat) == -1 || stat("/dev/fd", &devFdStat) == -1) {
		_exit(1);
	}
	// /dev/fd on the same device as /dev is not a real descriptor file system.
	DIR *dir = nullptr;
	if (devStat.st_dev != devFdStat.st_dev) {
		dir = opendir("/dev/fd");
	}
	if (dir == nullptr) {
		dir = opendir("/proc/self/fd");
		if (dir == nullptr) {
			_exit(1);
		}
	}

	// The listing also contains the probe's own pipe and directory descriptors, so the answer may
	// exceed the caller's highest one. That costs only a few needless close() calls.
	int highest = -1;
	struct dirent *entry;
	while ((entry = readdir(dir)) != nullptr) {
		if (entry->d_name[0] == '.') {
			continue;
		}
		int number = atoi(entry->d_name);
		if (number > highest) {
			highest = number;
		}
	}
	if (highest != -1) {
		ssize_t ret;
		do {
			ret = write(writeFd, &highest, sizeof(highest));
		} while (ret == -1 && errno == EINTR);
		if (ret != (ssize_t) sizeof(highest)) {
			_exit(1);
		}
	}
	closedir(dir);
	_exit(0);
}

// Collects the probing child's 4-byte answer; false when it did not come.
bool
readHighestFileDescriptor(int readFd, int &result) {
	char *buffer = reinterpret_cast<char *>(&result);
	size_t received = 0;
	while (received < sizeof(int)) {
		struct pollfd pfd;
		pfd.fd = readFd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		int ret;
		do {
			ret = poll(&pfd, 1, HIGHEST_FD_POLL_TIMEOUT_MSEC);
		} while (ret == -1 && errno == EINTR);
		// Zero means the probe stayed silent for the whole poll timeout; the caller then stops
		// waiting and kills it.
		if (ret <= 0) {
			return false;
		}

		ssize_t n;
		do {
			n = read(readFd, buffer + received, sizeof(int) - received);
		} while (n == -1 && errno == EINTR);
		// End of file before all the bytes have come means that the probe ended without an answer.
		// EAGAIN just leads back to poll().
		if (n == 0 || (n == -1 && errno != EAGAIN)) {
			return false;
		}
		if (n > 0) {
			received += n;
		}
	}
	return true;
}

// The highest open descriptor of this process, found by a child so that the
// caller (possibly a forked child of a multi-threaded process, or a signal
// handler) does not have to allocate for opendir. Falls back to the
// descriptor limit.
int
getHighestFileDescriptor(bool asyncSignalSafe) {
	// These initial values tell the cleanup at `done` what there is to undo: a descriptor of -1
	// needs no close, and a pid that is not positive needs no kill or wait.
	int p[2] = { -1, -1 };
	pid_t pid = -1;
	int result = -1;
	bool found = false;
	int ret;

	do {
		ret = pipe(p);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		p[0] = p[1] = -1;
		goto done;
	}

	int flags;
	do {
		flags = fcntl(p[0], F_GETFL);
	} while (flags == -1 && errno == EINTR);
	if (flags == -1) {
		goto done;
	}
	// Keeps read() from blocking should poll() report readiness with nothing to read, so the
	// timeout stays effective.
	fcntl(p[0], F_SETFL, flags | O_NONBLOCK);

	do {
		pid = asyncSignalSafe ? asyncFork() : fork();
	} while (pid == -1 && errno == EINTR);
	if (pid == 0) {
		close(p[0]);
		reportHighestFileDescriptor(p[1]);
	} else if (pid == -1) {
		goto done;
	}

	// With the parent's write end open, a probe that died would not show up as end of file, only
	// as a timeout.
	close(p[1]);
	p[1] = -1;
	found = readHighestFileDescriptor(p[0], result);

done:
	int savedErrno = errno;
	if (p[0] != -1) {
		close(p[0]);
	}
	if (p[1] != -1) {
		close(p[1]);
	}
	// The kill comes even after a good answer: it makes sure that the wait ends, also for a stuck
	// probe, and the wait leaves no zombie.
	if (pid > 0) {
		do {
			ret = kill(pid, SIGKILL);
		} while (ret == -1 && errno == EINTR);
		do {
			ret = waitpid(pid, nullptr, 0);
		} while (ret == -1 && errno == EINTR);
	}
	errno = savedErrno;

	if (found) {
		return result;
	} else {
		long long limit = getFileDescriptorLimit();
		return limit > INT_MAX ? INT_MAX : (int) limit;
	}
}

// execv of `dir` + "/" + `name`; returns the errno of the failed attempt.
int
tryExecIn(const char *dir, size_t dirLen, const char **argv) {
	char path[PATH_MAX];
	char *end = path + sizeof(path) - 1;
	char *pos = ASSU::appendData(path, end, dir, dirLen);
	pos = ASSU::appendData(pos, end, "/", 1);
	pos = ASSU::appendData(pos, end, argv[0]);
	// A path that fills the buffer may have been cut short and could name another file, so it is
	// not tried.
	if (pos == end) {
		return ENAMETOOLONG;
	}
	*pos = '\0';
	execv(path, const_cast<char *const *>(argv));
	return errno;
}

} // anonymous namespace


pid_t
asyncFork() {
	// The direct system call bypasses the C library's fork(), whose pthread_atfork handlers might
	// take locks and hang inside a signal handler.
	return (pid_t) syscall(SYS_fork);
}

void
resetSignalHandlersAndMask() {
	// Ignored signals and the signal mask survive exec, so the new program would inherit them.
	// Handlers are reset before unblocking, so that a signal held back until then meets the
	// default action and not a handler of the parent.
	setHandlers(RESET_SIGNALS, SIG_DFL);

	sigset_t emptySet;
	sigemptyset(&emptySet);
	int ret;
	do {
		ret = sigprocmask(SIG_SETMASK, &emptySet, nullptr);
	} while (ret == -1 && errno == EINTR);
}

void
disableMallocDebugging() {
	for (const char *name: MALLOC_DEBUGGING_VARIABLES) {
		unsetenv(name);
	}

	const char *value = getenv("DYLD_INSERT_LIBRARIES");
	if (value == nullptr) {
		return;
	}
	const char *found = strstr(value, GMALLOC_LIBRARY);
	if (found == nullptr) {
		return;
	}

	// Take the entry and one adjoining colon out of the list.
	size_t valueLen = strlen(value);
	// In "a:/usr/lib/libgmalloc.dylib:b" the entry spans 2 to 27; the colon after it moves `end`
	// to 28, leaving "a:b". Were it the last entry, the colon before it would go instead, leaving
	// "a".
	size_t start = found - value;
	size_t end = start + sizeof(GMALLOC_LIBRARY) - 1;
	if (end < valueLen && value[end] == ':') {
		end++;
	} else if (start > 0 && value[start - 1] == ':') {
		start--;
	}
	std::string remaining(value, start);
	remaining.append(value + end, valueLen - end);
	if (remaining.empty()) {
		unsetenv("DYLD_INSERT_LIBRARIES");
	} else {
		setenv("DYLD_INSERT_LIBRARIES", remaining.c_str(), 1);
	}
}

// Prefers the hard limit, since descriptors may have been opened before the soft limit was
// lowered. For example, (1024, 4096) gives 4096, while an unlimited hard limit, passed as
// LLONG_MAX, gives 1024. If `openMax` is then -1, the result is 9999.
long long
computeFileDescriptorLimit(long long openMax, long long hardLimit) {
	long long limit;
	if (hardLimit > 2147483646LL || hardLimit < openMax) {
		limit = openMax;
	} else {
		limit = hardLimit;
	}
	if (limit < 0) {
		limit = 9999;
	} else if (limit < 2) {
		limit = 2;
	}
	return limit;
}

long long
getFileDescriptorLimit() {
	long long openMax = sysconf(_SC_OPEN_MAX);
	long long hardLimit;
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == -1) {
		// Zero lies below any positive `openMax`, which makes computeFileDescriptorLimit() choose
		// that one.
		hardLimit = 0;
	} else if (rl.rlim_max == RLIM_INFINITY) {
		hardLimit = LLONG_MAX;
	} else {
		hardLimit = (long long) rl.rlim_max;
	}
	return computeFileDescriptorLimit(openMax, hardLimit);
}

void
closeAllFileDescriptors(int lastToKeep, bool asyncSignalSafe) {
	// Works downwards and leaves `lastToKeep` itself open: with 7 as the highest and 2 to keep, it
	// closes 7 to 3. Unused numbers in between merely fail with EBADF.
	for (int fd = getHighestFileDescriptor(asyncSignalSafe); fd > lastToKeep; fd--) {
		int ret;
		do {
			ret = close(fd);
		} while (ret == -1 && errno == EINTR);
	}
}

void
printExecError(const char **argv, int errcode) {
	char buffer[1024] = { };
	printExecError2(argv, errcode, buffer, sizeof(buffer));
}

void
printExecError2(const char **argv, int errcode, char *buffer, size_t bufferSize) {
	char *pos = buffer;
	char *end = buffer + bufferSize;
	pos = ASSU::appendData(pos, end, "*** ERROR: cannot execute ");
	pos = ASSU::appendData(pos, end, argv[0]);
	pos = ASSU::appendData(pos, end, ": ");
	pos = ASSU::appendData(pos, end, ASSU::limitedStrerror(errcode, "Unknown error"));
	pos = ASSU::appendData(pos, end, " (errno=");
	pos = ASSU::appendInteger<int, 10>(pos, end, errcode);
	pos = ASSU::appendData(pos, end, ")\n");
	// The length is passed explicitly because the text gets no terminating NUL here.
	ASSU::printError(buffer, pos - buffer);
}

void
execWithSafeSearchPath(const char **argv) {
	// A name with a slash is not searched for at all, and users other than root get the ordinary
	// PATH search.
	if (strchr(argv[0], '/') != nullptr || geteuid() != 0) {
		execvp(argv[0], const_cast<char *const *>(argv));
		return;
	}
	if (argv[0][0] == '\0') {
		errno = ENOENT;
		return;
	}

	// Like execvp: a permission problem anywhere wins over "not found".
	bool sawEacces = false;
	int lastErrno = ENOENT;
	const char *dir = SAFE_ROOT_PATH;
	while (true) {
		const char *colon = strchr(dir, ':');
		size_t dirLen = colon == nullptr ? strlen(dir) : (size_t) (colon - dir);
		lastErrno = tryExecIn(dir, dirLen, argv);
		// These errors let the search go on with the next directory; others, such as ENOEXEC or
		// E2BIG, mean that a file was found but could not be run, so looking further is pointless.
		if (lastErrno == EACCES) {
			sawEacces = true;
		} else if (lastErrno != ENOENT && lastErrno != ENOTDIR
			&& lastErrno != ENAMETOOLONG)
		{
			break;
		}
		if (colon == nullptr) {
			break;
		}
		dir = colon + 1;
	}
	errno = sawEacces ? EACCES : lastErrno;
}
