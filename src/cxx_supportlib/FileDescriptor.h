// Owners of operating-system descriptors.
//
// `FileDescriptor` is a shared, reference-counted handle: copies share one
// record, and whoever lets go of the record last closes the descriptor.
// `FileDescriptorPair` holds two of them (pipes, socket pairs). `FdGuard`
// closes a raw descriptor at scope exit unless cleared; every function that
// creates a socket holds it in one until it returns. `StdioGuard` does the
// same for a stdio stream. `EventFd` is a self-pipe that wakes a thread
// waiting in select/poll. `safelyClose` is the one close operation all of
// them use.
//
// Every descriptor opened or closed through these owners is announced on the
// file-descriptor log when the logging kit has such a target, so leaked or
// doubly closed descriptors can be traced to the code that created them.
//
// Threads: handles may be copied and destroyed on any thread (the owner count
// is atomic), but two threads must not close the same record at once.
// `EventFd::notify()` may be called from any thread, `writerFd()` from a
// signal handler. Guards belong to one thread.
#ifndef _CORVANE_FILE_DESCRIPTOR_H_
#define _CORVANE_FILE_DESCRIPTOR_H_

#include <cstdio>
#include <memory>
#include <utility>
#include <StaticString.h>

// Closes `fd` through the interruptible close wrapper, which never retries.
// ENOTCONN is not an error. Any other failure throws SystemException
// "Cannot close file descriptor" unless `ignoreErrors`. Either way the number
// is released afterwards: never close it again.
void safelyClose(int fd, bool ignoreErrors = false);

// Discards the unread and unwritten buffered data of a stdio stream.
bool purgeStdio(FILE *stream);

class FileDescriptor {
public:
	struct SharedData {
		int fd;
		bool closeOnRelease;

		SharedData(int _fd, bool _closeOnRelease)
			: fd(_fd),
			  closeOnRelease(_closeOnRelease)
			{ }

		// The last owner: closes with syscall interruption disabled and
		// ignores the result, since a destructor cannot report it.
		~SharedData();

		// Takes the number out of the record before closing it, so that no
		// other handle of the record can close it again.
		void close(bool reportErrors);
	};

private:
	std::shared_ptr<SharedData> data;

public:
	// An empty handle.
	FileDescriptor() { }

	// Owns `fd` (a negative number gives an empty handle and logs nothing).
	// When `file` is not null the descriptor is logged as opened there.
	FileDescriptor(int fd, const char *file, unsigned int line, bool closeOnRelease = true);

	FileDescriptor(const FileDescriptor &other) = default;
	// Shares the record; errno is left unchanged.
	FileDescriptor &operator=(const FileDescriptor &other);
	FileDescriptor(FileDescriptor &&other) noexcept = default;
	FileDescriptor &operator=(FileDescriptor &&other) noexcept;

	// Replaces this handle's record by a new one owning `fd` (negative:
	// empties the handle). The previous record loses one owner. errno is the
	// same after the call as before it.
	void assign(int fd, const char *file, unsigned int line);

	// Closes the descriptor now, for every handle of the record, then
	// empties this handle. With `reportErrors` a failed close throws.
	void close(bool reportErrors = true);

	// The descriptor number; -1 for an empty handle and once closed through
	// any handle of the record.
	operator int() const {
		if (data == nullptr) {
			return -1;
		} else {
			return data->fd;
		}
	}
};

class FileDescriptorPair {
public:
	FileDescriptor first;
	FileDescriptor second;

	FileDescriptorPair() { }
	FileDescriptorPair(const FileDescriptor &a, const FileDescriptor &b)
		: first(a),
		  second(b)
		{ }

	// 0 gives `first`, 1 gives `second`; anything else throws
	// ArgumentException.
	FileDescriptor &operator[](int index);
	const FileDescriptor &operator[](int index) const;
};

// A pipe: element 0 is the read end, element 1 the write end. Both are
// logged as opened at `file`:`line`. Throws SystemException on failure.
FileDescriptorPair createPipe(const char *file, unsigned int line);
// Two connected full-duplex Unix stream sockets, logged like createPipe.
FileDescriptorPair createUnixSocketPair(const char *file, unsigned int line);

// Closes a raw descriptor at scope exit unless cleared. Movable, not
// copyable.
class FdGuard {
private:
	int fd;

	void closeAndForget();

public:
	// When `file` is not null the descriptor is logged as opened there;
	// callers that logged it themselves pass null.
	FdGuard(int _fd, const char *file, unsigned int line);
	FdGuard(FdGuard &&other) noexcept
		: fd(other.fd)
	{
		other.fd = -1;
	}
	// Closes the descriptor held by this guard (a failure propagates, and
	// `other` then keeps its descriptor), then takes over `other`'s.
	FdGuard &operator=(FdGuard &&other);
	FdGuard(const FdGuard &) = delete;
	FdGuard &operator=(const FdGuard &) = delete;

	// A close failure propagates, unless the guard is destroyed while
	// another exception unwinds the stack: then it is logged as a warning.
	~FdGuard() noexcept(false);

	// Disarms the guard without closing: the caller takes the descriptor.
	void clear() {
		fd = -1;
	}

	// Closes the descriptor now; the guard is disarmed even when the close
	// throws.
	void runNow();
};

// Closes a stdio stream (may be null) at scope exit, ignoring the result.
class StdioGuard {
private:
	FILE *stream;

public:
	// When `file` is not null the stream's descriptor is logged as opened
	// there.
	StdioGuard(FILE *_stream, const char *file, unsigned int line);
	~StdioGuard();
	StdioGuard(const StdioGuard &) = delete;
	StdioGuard &operator=(const StdioGuard &) = delete;
};

// A self-pipe for a one-way "time to exit" event: a notification leaves the
// read end readable for good (the byte is never read back).
class EventFd {
private:
	int reader;
	int writer;

public:
	EventFd(const char *file, unsigned int line, const char *purpose);
	~EventFd();
	EventFd(const EventFd &) = delete;
	EventFd &operator=(const EventFd &) = delete;

	// The read end, to wait on with select or poll; close-on-exec.
	int fd() const {
		return reader;
	}

	// The write end, non-blocking and close-on-exec. A signal handler may
	// write to it directly with write(2).
	int writerFd() const {
		return writer;
	}

	// Writes one byte. Never blocks: a full pipe means the reader is
	// already woken. Another failure is retried at once, up to
	// NOTIFY_ATTEMPTS writes in all; then it throws SystemException.
	void notify();

	static const unsigned int NOTIFY_ATTEMPTS = 8;
};

#endif /* _CORVANE_FILE_DESCRIPTOR_H_ */
