// Blocking reads and writes on descriptors, in whole units and under a shared
// time budget, plus the blocking-mode helpers around them.
//
// Time-out convention (also used by the socket, message and buffered-reader
// functions): a time-out is a pointer to the caller's remaining budget in
// microseconds; null means no limit. Each wait for readiness subtracts the
// time it took (never going below 0), so one budget can be passed down a
// whole exchange and read back afterwards. Only the waits are timed; a read
// or write after a successful wait is not.
//
// Blocking calls go through the qel interruptible wrappers (so a qel::thread
// blocked here can be interrupted), except in readAll, setBlocking and
// setNonBlocking. No state apart from the write-vector function; callable
// from any thread, but two threads must not read (or write) one descriptor
// through these at the same time.
#ifndef _CORVANE_IOTOOLS_TIMED_IO_H_
#define _CORVANE_IOTOOLS_TIMED_IO_H_

#include <cstddef>
#include <string>
#include <utility>
#include <sys/types.h>
#include <sys/uio.h>
#include <StaticString.h>

// Polls `fd` for `events` for at most `*timeout` microseconds (whole
// milliseconds, rounded down). True when poll reports the descriptor (ready,
// error or hang-up), false when the budget ran out. `timeout` must not be
// null; it is decreased by the time spent. Throws SystemException
// "poll() failed".
bool waitUntilIOEvent(int fd, short events, unsigned long long *timeout);
bool waitUntilReadable(int fd, unsigned long long *timeout);
// Polls for POLLOUT | POLLHUP.
bool waitUntilWritable(int fd, unsigned long long *timeout);

// Reads until `size` bytes are in `buffer` or the stream ends; a result
// below `size` means the peer closed the stream. Throws TimeoutException
// "Cannot read enough data within the specified timeout" or SystemException
// "read() failed".
unsigned int readExact(int fd, void *buffer, unsigned int size,
	unsigned long long *timeout = nullptr);

// Writes all bytes or throws TimeoutException "Cannot write enough data
// within the specified timeout" or SystemException "write() failed".
void writeExact(int fd, const void *data, unsigned int size,
	unsigned long long *timeout = nullptr);
void writeExact(int fd, const StaticString &data, unsigned long long *timeout = nullptr);

// Writes all pieces, in order, as one byte stream, with as few writev calls
// as possible (one in the normal case). Empty pieces are skipped; nothing at
// all is written when every piece is empty. Throws TimeoutException (as
// writeExact) or SystemException "Unable to write all data".
void gatheredWrite(int fd, const StaticString pieces[], unsigned int count,
	unsigned long long *timeout = nullptr);

// For non-blocking descriptors: one writev of `restBuffer` (bytes left over
// from earlier calls) followed by `pieces`. Whatever was not written is
// appended to `restBuffer`, in order, so after every non-negative result all
// bytes handed in are either written or kept there. Returns the number of
// bytes written; 0 with errno EAGAIN when the descriptor is full; 0 with
// errno 0 when there was nothing to write; -1 with errno on other failures
// (nothing is touched then). The caller must not write to the descriptor by
// other means while `restBuffer` is not empty.
ssize_t gatheredWrite(int fd, const StaticString pieces[], unsigned int count,
	std::string &restBuffer);

// The writev used by both gathered writes; null restores the default, the
// interruptible wrapper. Tests replace it to exercise partial writes; set it
// before any thread uses the gathered writes.
typedef ssize_t (*WritevFunction)(int fd, const struct iovec *iov, int iovcnt);
void setWritevFunction(WritevFunction fn);

// Clear or set O_NONBLOCK, keeping the other status flags. Throw
// SystemException on failure.
void setBlocking(int fd);
void setNonBlocking(int fd);

// Reads at most `maxSize` bytes with plain read calls. The bool is true when
// the stream ended (end of file or connection reset), false when `maxSize`
// bytes were read first. Throws SystemException "Cannot read from file
// descriptor".
std::pair<std::string, bool> readAll(int fd, size_t maxSize);

#endif /* _CORVANE_IOTOOLS_TIMED_IO_H_ */
