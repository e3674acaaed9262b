// qel::syscalls: the wrappers through which every blocking system call goes.
//
// A wrapper retries a call that a signal broke (EINTR), turns an
// interruption request of the calling thread into qel::thread_interrupted
// (another thread's qel::thread::interrupt(true) breaks the call with
// SIGUSR1), and, when a failure-simulation table is set, fails at random
// with chosen errno values. Results and errno are those of the C function.
//
// Interruption applies only while the calling thread's syscall flag is set
// (see qel::this_thread::disable_syscall_interruption) and only to threads
// with a qel context; other threads get plain EINTR-retrying calls.
#ifndef _CORVANE_QEL_SYSCALLS_H_
#define _CORVANE_QEL_SYSCALLS_H_

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <qel/interruption.h>

#define QEL_MAX_ERROR_CHANCES 16

namespace qel {

// One entry of the failure-simulation table: calls fail with `error_code`
// with chance `probability` (0 to 1).
struct ErrorChance {
	double probability;
	int error_code;
};

// Empties the calling thread's signal mask and installs the do-nothing
// SIGUSR1 handler (without SA_RESTART). Call once in the main thread at
// start-up, before other threads exist.
void setup_syscall_interruption_support();

// Copies `count` entries into the process-wide table; 0 switches simulation
// off. Throws std::runtime_error (and changes nothing) above
// QEL_MAX_ERROR_CHANCES. Call at start-up, before other threads exist.
void setup_random_failure_simulation(const ErrorChance *chances, unsigned int count);

namespace syscalls {

int open(const char *path, int flags);
int open(const char *path, int flags, mode_t mode);
int openat(int dirfd, const char *path, int flags);
int openat(int dirfd, const char *path, int flags, mode_t mode);
ssize_t read(int fd, void *buf, size_t count);
ssize_t write(int fd, const void *buf, size_t count);
ssize_t writev(int fd, const struct iovec *iov, int iovcnt);
// Never retried: the descriptor is gone even when close() reports EINTR,
// and also after a simulated failure.
int close(int fd);
int pipe(int fds[2]);
int pipe2(int fds[2], int flags);
int dup2(int oldfd, int newfd);
int mkdir(const char *path, mode_t mode);
int chown(const char *path, uid_t owner, gid_t group);

int accept(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
int bind(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int connect(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int listen(int sockfd, int backlog);
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int sv[2]);
ssize_t recvmsg(int s, struct msghdr *msg, int flags);
ssize_t sendmsg(int s, const struct msghdr *msg, int flags);
int setsockopt(int s, int level, int optname, const void *optval, socklen_t optlen);
int shutdown(int s, int how);
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *errorfds,
	struct timeval *timeout);
int poll(struct pollfd fds[], nfds_t nfds, int timeout);

FILE *fopen(const char *path, const char *mode);
size_t fread(void *ptr, size_t size, size_t nitems, FILE *stream);
// Never retried: the stream is gone even when fclose() reports EINTR, and
// also after a simulated failure.
int fclose(FILE *fp);
int unlink(const char *pathname);
int stat(const char *path, struct stat *buf);
int lstat(const char *path, struct stat *buf);

int kill(pid_t pid, int sig);
int killpg(pid_t pgrp, int sig);
pid_t waitpid(pid_t pid, int *status, int options);

// Not failure-simulated.
time_t time(time_t *t);
// Sleep the whole duration across signals; an interruption request ends
// them with qel::thread_interrupted. Not failure-simulated.
int nanosleep(const struct timespec *req, struct timespec *rem);
unsigned int sleep(unsigned int seconds);
void usleep(useconds_t usec);
// Retried on EINTR only; never interrupted.
pid_t fork();

// Brackets a blocking call that an interrupter may break with SIGUSR1: while
// it lives, the calling thread's syscall_lock is released.
class interruptible_section {
public:
	interruptible_section() {
		ctx = get_thread_local_context();
		if (ctx != nullptr) {
			ctx->syscall_lock.unlock();
		}
	}

	~interruptible_section() {
		if (ctx != nullptr) {
			ctx->syscall_lock.lock();
		}
	}

	interruptible_section(const interruptible_section &) = delete;
	interruptible_section &operator=(const interruptible_section &) = delete;

private:
	thread_local_context *ctx;
};

// Whether a call that failed with `errorCode` must end in an interruption
// rather than be repeated.
inline bool
should_interrupt(int errorCode) {
	return errorCode == EINTR
		&& this_thread::syscalls_interruptable()
		&& this_thread::interruption_requested();
}

// Runs `call` the way the wrappers do (without failure simulation), for
// blocking calls outside this list: repeats it while it fails with EINTR,
// throws qel::thread_interrupted when an interruption breaks it, and
// otherwise returns its result with its errno. `failed(result)` tells
// whether the call failed.
template<typename Call, typename Failed>
auto
interruptible_call(Call call, Failed failed) -> decltype(call()) {
	decltype(call()) result;
	int errorCode;
	bool interrupted = false;
	{
		interruptible_section section;
		do {
			result = call();
			errorCode = errno;
		} while (failed(result) && errorCode == EINTR
			&& !(interrupted = should_interrupt(errorCode)));
	}
	if (interrupted) {
		throw thread_interrupted();
	}
	errno = errorCode;
	return result;
}

} // namespace syscalls
} // namespace qel

#endif
