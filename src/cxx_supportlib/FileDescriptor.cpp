/*
 * Opens, shares, closes and logs operating-system descriptors. Copies of a handle point to one
 * record, whose number becomes -1 on an explicit close, so the other handles see the closure as
 * well. Records and guards give up their number before an explicit close is attempted, because a
 * failed close must not be repeated on a number that may have been reused. Errors from such a
 * close can reach the caller, while the last release of a shared record drops them. The self-pipe
 * keeps its two ends as raw numbers and closes both itself.
 */
#include <FileDescriptor.h>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <qel/interruption.h>
#include <qel/syscalls.h>

namespace {

// Restores errno when it leaves scope: assignments must not disturb the
// errno of a failure the caller is about to report.
class ErrnoPreserver {
	int saved;
public:
	ErrnoPreserver() : saved(errno) { }
	~ErrnoPreserver() { errno = saved; }
};

// The current flags are read first so that O_NONBLOCK is added to them instead of replacing them.
// With it, a write to a full pipe fails with EAGAIN rather than waiting for a reader.
void setWriterFlags(int fd) {
	int flags = fcntl(fd, F_GETFL);
	if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
		int e = errno;
		throw SystemException("Cannot set up the notification pipe", e);
	}
}

} // namespace


void
safelyClose(int fd, bool ignoreErrors) {
	if (qel::syscalls::close(fd) == -1) {
		// Saved at once, because building the exception allocates strings and may change errno.
		int e = errno;
		if (e != ENOTCONN && !ignoreErrors) {
			throw SystemException("Cannot close file descriptor", e);
		}
	}
}

bool
purgeStdio(FILE *stream) {
	__fpurge(stream);
	return true;
}


/***** FileDescriptor *****/

FileDescriptor::SharedData::~SharedData() {
	// After an explicit close() the record holds -1 and is skipped here. With closeOnRelease false
	// the descriptor stays open when the last owner goes; an explicit close() does not consult
	// that flag.
	if (fd >= 0 && closeOnRelease) {
		qel::this_thread::disable_syscall_interruption dsi;
		qel::syscalls::close(fd);
		P_LOG_FILE_DESCRIPTOR_CLOSE_AT(fd, __FILE__, __LINE__);
	}
}

void
FileDescriptor::SharedData::close(bool reportErrors) {
	if (fd >= 0) {
		qel::this_thread::disable_syscall_interruption dsi;
		int theFd = fd;
		fd = -1;
		safelyClose(theFd, !reportErrors);
		P_LOG_FILE_DESCRIPTOR_CLOSE_AT(theFd, __FILE__, __LINE__);
	}
}

FileDescriptor::FileDescriptor(int fd, const char *file, unsigned int line, bool closeOnRelease) {
	if (fd >= 0) {
		data = std::make_shared<SharedData>(fd, closeOnRelease);
		if (file != nullptr) {
			P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line);
		}
	}
}

FileDescriptor &
FileDescriptor::operator=(const FileDescriptor &other) {
	// Replacing data may drop the last owner of the old record, whose destructor then closes a
	// descriptor and can change errno.
	ErrnoPreserver ep;
	data = other.data;
	return *this;
}

FileDescriptor &
FileDescriptor::operator=(FileDescriptor &&other) noexcept {
	ErrnoPreserver ep;
	data = std::move(other.data);
	return *this;
}

void
FileDescriptor::assign(int fd, const char *file, unsigned int line) {
	ErrnoPreserver ep;
	if (fd >= 0) {
		data = std::make_shared<SharedData>(fd, true);
		if (file != nullptr) {
			P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line);
		}
	} else {
		data.reset();
	}
}

void
FileDescriptor::close(bool reportErrors) {
	if (data != nullptr) {
		// Dropped before closing so that this handle is empty even when
		// the close throws.
		std::shared_ptr<SharedData> d(std::move(data));
		// From here on, the remaining handles of the record read -1. If d was the last owner, the
		// record's destructor also finds -1 and does not close again.
		d->close(reportErrors);
	}
}


/***** FileDescriptorPair *****/

FileDescriptor &
FileDescriptorPair::operator[](int index) {
	const FileDescriptorPair &self = *this;
	// Reuses the index check of the const overload. Casting const away is valid because this
	// overload is called on a non-const pair.
	return const_cast<FileDescriptor &>(self[index]);
}

const FileDescriptor &
FileDescriptorPair::operator[](int index) const {
	if (index == 0) {
		return first;
	} else if (index == 1) {
		return second;
	} else {
		throw ArgumentException("Index must be either 0 of 1");
	}
}

FileDescriptorPair
createPipe(const char *file, unsigned int line) {
	int fds[2];
	if (qel::syscalls::pipe(fds) == -1) {
		int e = errno;
		throw SystemException("Cannot create a pipe", e);
	}
	FileDescriptorPair p;
	p.first.assign(fds[0], file, line);
	p.second.assign(fds[1], file, line);
	return p;
}

FileDescriptorPair
createUnixSocketPair(const char *file, unsigned int line) {
	int fds[2];
	if (qel::syscalls::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == -1) {
		int e = errno;
		throw SystemException("Cannot create a Unix socket pair", e);
	}
	FileDescriptorPair p;
	p.first.assign(fds[0], file, line);
	p.second.assign(fds[1], file, line);
	return p;
}


/***** FdGuard *****/

FdGuard::FdGuard(int _fd, const char *file, unsigned int line)
	: fd(_fd)
{
	if (file != nullptr && fd != -1) {
		P_LOG_FILE_DESCRIPTOR_OPEN_AT(fd, file, line);
	}
}

void
FdGuard::closeAndForget() {
	// Disarmed first: once a close was attempted the number may already
	// belong to somebody else.
	int theFd = fd;
	fd = -1;
	safelyClose(theFd, false);
	P_LOG_FILE_DESCRIPTOR_CLOSE_AT(theFd, __FILE__, __LINE__);
}

FdGuard &
FdGuard::operator=(FdGuard &&other) {
	// Without this check, assigning a guard to itself would close the very descriptor it is meant
	// to keep.
	if (this != &other) {
		if (fd != -1) {
			closeAndForget();
		}
		fd = other.fd;
		other.fd = -1;
	}
	return *this;
}

FdGuard::~FdGuard() noexcept(false) {
	if (fd == -1) {
		return;
	}
	// A throw that leaves a destructor during unwinding ends the process through std::terminate,
	// so errors may propagate only when no exception is in flight. The count covers the whole
	// thread: a guard that lives inside another destructor during unwinding also takes the logging
	// branch.
	if (std::uncaught_exceptions() == 0) {
		closeAndForget();
	} else {
		// closeAndForget() sets fd to -1 before it can throw, so the number is kept for the
		// warning.
		int theFd = fd;
		// Another exception is unwinding: nothing may escape from here, not
		// even an interruption request of this thread.
		qel::this_thread::disable_syscall_interruption dsi;
		try {
			closeAndForget();
		} catch (const SystemException &e) {
			P_WARN("Error closing file descriptor " << theFd << ": " << e.what());
		}
	}
}

void
FdGuard::runNow() {
	if (fd != -1) {
		closeAndForget();
	}
}


/***** StdioGuard *****/

StdioGuard::StdioGuard(FILE *_stream, const char *file, unsigned int line)
	: stream(_stream)
{
	if (stream != nullptr && file != nullptr) {
		P_LOG_FILE_DESCRIPTOR_OPEN_AT(fileno(stream), file, line);
	}
}

StdioGuard::~StdioGuard() {
	if (stream != nullptr) {
		// Logged before fclose(), because fileno() needs a stream that is still open.
		P_LOG_FILE_DESCRIPTOR_CLOSE_AT(fileno(stream), __FILE__, __LINE__);
		fclose(stream);
	}
}


/***** EventFd *****/

EventFd::EventFd(const char *file, unsigned int line, const char *purpose) {
	int fds[2];
	// Both ends close-on-exec from the start: no program that any thread
	// runs meanwhile may inherit them.
	if (qel::syscalls::pipe2(fds, O_CLOEXEC) == -1) {
		int e = errno;
		throw SystemException("Cannot create a pipe", e);
	}
	reader = fds[0];
	writer = fds[1];
	// The destructor does not run for an object whose constructor throws, so both ends must be
	// closed here. Close errors are ignored so that the original exception is the one that reaches
	// the caller.
	try {
		setWriterFlags(writer);
	} catch (...) {
		qel::this_thread::disable_syscall_interruption dsi;
		safelyClose(reader, true);
		safelyClose(writer, true);
		throw;
	}
	if (file != nullptr) {
		P_LOG_FILE_DESCRIPTOR_OPEN_AT(reader, file, line);
		P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(reader, file, line, purpose);
		P_LOG_FILE_DESCRIPTOR_OPEN_AT(writer, file, line);
		P_LOG_FILE_DESCRIPTOR_PURPOSE_AT(writer, file, line, purpose);
	}
}

EventFd::~EventFd() {
	// Covers both closes, so that an interruption request can neither escape from the destructor
	// nor leave the write end open after the first close.
	qel::this_thread::disable_syscall_interruption dsi;
	safelyClose(reader, true);
	P_LOG_FILE_DESCRIPTOR_CLOSE_AT(reader, __FILE__, __LINE__);
	safelyClose(writer, true);
	P_LOG_FILE_DESCRIPTOR_CLOSE_AT(writer, __FILE__, __LINE__);
}

void
EventFd::notify() {
	// A lost notification leaves its waiter asleep for good (a shutdown
	// that never finishes), so a failed write is tried again before it
	// counts: only one that keeps failing throws.
	int e = 0;
	// With NOTIFY_ATTEMPTS at 8, seven failures followed by a success return normally; eight
	// failures throw with the errno of the eighth. EAGAIN ends the loop at once as a success.
	for (unsigned int attempt = 0; attempt < NOTIFY_ATTEMPTS; attempt++) {
		if (qel::syscalls::write(writer, "x", 1) != -1) {
			return;
		}
		e = errno;
		if (e == EAGAIN) {
			return;
		}
	}
	throw SystemException("Cannot write notification data", e);
}
