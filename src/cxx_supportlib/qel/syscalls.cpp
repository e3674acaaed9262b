#include <qel/syscalls.h>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

namespace qel {

static const char TOO_MANY_ERROR_CHANCES[] =
	"Number of error chances may not exceed QEL_MAX_ERROR_CHANCES";

// Set at start-up before other threads exist, then only read.
static ErrorChance *errorChances = nullptr;
static unsigned int nErrorChances = 0;

static void
interruption_signal_handler(int) {
	// Only there so that SIGUSR1 breaks blocking calls with EINTR.
}

void
setup_syscall_interruption_support() {
	sigset_t none;
	sigemptyset(&none);
	while (pthread_sigmask(SIG_SETMASK, &none, nullptr) == EINTR) { }

	struct sigaction action;
	action.sa_handler = interruption_signal_handler;
	action.sa_flags = 0;
	sigemptyset(&action.sa_mask);
	while (sigaction(SIGUSR1, &action, nullptr) == -1 && errno == EINTR) { }
}

void
setup_random_failure_simulation(const ErrorChance *chances, unsigned int count) {
	if (count > QEL_MAX_ERROR_CHANCES) {
		throw std::runtime_error(TOO_MANY_ERROR_CHANCES);
	}
	ErrorChance *table = nullptr;
	if (count > 0) {
		table = new ErrorChance[count];
		for (unsigned int i = 0; i < count; i++) {
			table[i] = chances[i];
		}
	}
	delete[] errorChances;
	errorChances = table;
	nErrorChances = count;
}

// Decides whether this call fails by simulation; sets errno when it does.
static bool
simulated_failure() {
	if (nErrorChances == 0) {
		return false;
	}

	double x = random() / 2147483647.0;
	const ErrorChance *candidates[QEL_MAX_ERROR_CHANCES];
	unsigned int nCandidates = 0;
	for (unsigned int i = 0; i < nErrorChances; i++) {
		if (errorChances[i].probability >= x) {
			candidates[nCandidates++] = &errorChances[i];
		}
	}
	if (nCandidates == 0) {
		return false;
	}
	errno = candidates[random() % nCandidates]->error_code;
	return true;
}

namespace syscalls {

// A simulating wrapper whose C function signals failure with -1.
template<typename Call>
static auto
wrapped(Call call) -> decltype(call()) {
	typedef decltype(call()) Result;
	if (simulated_failure()) {
		return (Result) -1;
	}
	return interruptible_call(call, [](Result r) { return r == (Result) -1; });
}

// A call made exactly once, since repeating it would act on a released
// resource: EINTR is reported, or becomes an interruption when one is asked for.
template<typename Call>
static int
called_once(Call call) {
	if (simulated_failure()) {
		return -1;
	}
	int result, errorCode;
	{
		interruptible_section section;
		result = call();
		errorCode = errno;
	}
	if (result == -1 && should_interrupt(errorCode)) {
		throw thread_interrupted();
	}
	errno = errorCode;
	return result;
}

int
open(const char *path, int flags) {
	return wrapped([&]() { return ::open(path, flags); });
}

int
open(const char *path, int flags, mode_t mode) {
	return wrapped([&]() { return ::open(path, flags, mode); });
}

int
openat(int dirfd, const char *path, int flags) {
	return wrapped([&]() { return ::openat(dirfd, path, flags); });
}

int
openat(int dirfd, const char *path, int flags, mode_t mode) {
	return wrapped([&]() { return ::openat(dirfd, path, flags, mode); });
}

ssize_t
read(int fd, void *buf, size_t count) {
	return wrapped([&]() { return ::read(fd, buf, count); });
}

ssize_t
write(int fd, const void *buf, size_t count) {
	return wrapped([&]() { return ::write(fd, buf, count); });
}

ssize_t
writev(int fd, const struct iovec *iov, int iovcnt) {
	return wrapped([&]() { return ::writev(fd, iov, iovcnt); });
}

// Linux releases the descriptor (and fclose the stream) even when the call
// reports an error, so a simulated failure releases it too: otherwise it
// would leave open what no real failure does, such as the end of a socket
// pair whose peer then never sees end of file.
template<typename Release>
static int
released_even_on_failure(Release release) {
	if (simulated_failure()) {
		int e = errno;
		release();
		errno = e;
		return -1;
	}
	return called_once(release);
}

int
close(int fd) {
	return released_even_on_failure([&]() { return ::close(fd); });
}

int
pipe(int fds[2]) {
	return wrapped([&]() { return ::pipe(fds); });
}

int
pipe2(int fds[2], int flags) {
	return wrapped([&]() { return ::pipe2(fds, flags); });
}

int
dup2(int oldfd, int newfd) {
	return wrapped([&]() { return ::dup2(oldfd, newfd); });
}

int
mkdir(const char *path, mode_t mode) {
	return wrapped([&]() { return ::mkdir(path, mode); });
}

int
chown(const char *path, uid_t owner, gid_t group) {
	return wrapped([&]() { return ::chown(path, owner, group); });
}

int
accept(int sockfd, struct sockaddr *addr, socklen_t *addrlen) {
	return wrapped([&]() { return ::accept(sockfd, addr, addrlen); });
}

int
bind(int sockfd, const struct sockaddr *addr, socklen_t addrlen) {
	return wrapped([&]() { return ::bind(sockfd, addr, addrlen); });
}

int
connect(int sockfd, const struct sockaddr *addr, socklen_t addrlen) {
	return wrapped([&]() { return ::connect(sockfd, addr, addrlen); });
}

int
listen(int sockfd, int backlog) {
	return wrapped([&]() { return ::listen(sockfd, backlog); });
}

int
socket(int domain, int type, int protocol) {
	return wrapped([&]() { return ::socket(domain, type, protocol); });
}

int
socketpair(int domain, int type, int protocol, int sv[2]) {
	return wrapped([&]() { return ::socketpair(domain, type, protocol, sv); });
}

ssize_t
recvmsg(int s, struct msghdr *msg, int flags) {
	return wrapped([&]() { return ::recvmsg(s, msg, flags); });
}

ssize_t
sendmsg(int s, const struct msghdr *msg, int flags) {
	return wrapped([&]() { return ::sendmsg(s, msg, flags); });
}

int
setsockopt(int s, int level, int optname, const void *optval, socklen_t optlen) {
	return wrapped([&]() { return ::setsockopt(s, level, optname, optval, optlen); });
}

int
shutdown(int s, int how) {
	return wrapped([&]() { return ::shutdown(s, how); });
}

int
select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *errorfds,
	struct timeval *timeout)
{
	return wrapped([&]() { return ::select(nfds, readfds, writefds, errorfds, timeout); });
}

int
poll(struct pollfd fds[], nfds_t nfds, int timeout) {
	return wrapped([&]() { return ::poll(fds, nfds, timeout); });
}

FILE *
fopen(const char *path, const char *mode) {
	if (simulated_failure()) {
		return nullptr;
	}
	return interruptible_call([&]() { return ::fopen(path, mode); },
		[](FILE *f) { return f == nullptr; });
}

size_t
fread(void *ptr, size_t size, size_t nitems, FILE *stream) {
	if (simulated_failure()) {
		return 0;
	}
	bool retry = false;
	return interruptible_call(
		[&]() {
			if (retry) {
				// Otherwise the indicator of the broken attempt would
				// make a later end of file look like a failure.
				clearerr(stream);
			}
			retry = true;
			return ::fread(ptr, size, nitems, stream);
		},
		[&](size_t n) { return n == 0 && ferror(stream); });
}

int
fclose(FILE *fp) {
	return released_even_on_failure([&]() { return ::fclose(fp); });
}

int
unlink(const char *pathname) {
	return wrapped([&]() { return ::unlink(pathname); });
}

int
stat(const char *path, struct stat *buf) {
	return wrapped([&]() { return ::stat(path, buf); });
}

int
lstat(const char *path, struct stat *buf) {
	return wrapped([&]() { return ::lstat(path, buf); });
}

int
kill(pid_t pid, int sig) {
	return wrapped([&]() { return ::kill(pid, sig); });
}

int
killpg(pid_t pgrp, int sig) {
	return wrapped([&]() { return ::killpg(pgrp, sig); });
}

pid_t
waitpid(pid_t pid, int *status, int options) {
	return wrapped([&]() { return ::waitpid(pid, status, options); });
}

time_t
time(time_t *t) {
	return interruptible_call([&]() { return ::time(t); },
		[](time_t r) { return r == (time_t) -1; });
}

int
nanosleep(const struct timespec *req, struct timespec *rem) {
	struct timespec working = *req;
	struct timespec remaining = { 0, 0 };
	int result = interruptible_call(
		[&]() {
			int ret = ::nanosleep(&working, &remaining);
			if (ret == -1 && errno == EINTR) {
				// A signal without an interruption request must not
				// shorten the sleep: go on with what is left.
				working = remaining;
			}
			return ret;
		},
		[](int r) { return r == -1; });
	if (result == 0 && rem != nullptr) {
		rem->tv_sec = 0;
		rem->tv_nsec = 0;
	}
	return result;
}

unsigned int
sleep(unsigned int seconds) {
	struct timespec req;
	req.tv_sec = seconds;
	req.tv_nsec = 0;
	syscalls::nanosleep(&req, nullptr);
	return 0;
}

void
usleep(useconds_t usec) {
	struct timespec req;
	req.tv_sec = usec / 1000000;
	req.tv_nsec = (usec % 1000000) * 1000;
	syscalls::nanosleep(&req, nullptr);
}

pid_t
fork() {
	pid_t ret;
	do {
		ret = ::fork();
	} while (ret == -1 && errno == EINTR);
	return ret;
}

} // namespace syscalls
} // namespace qel
