/*
 * Moves whole buffers over a descriptor by repeating two steps, a poll that is charged to the
 * caller's time budget and one read or write, until the requested count is reached. Gathered
 * writes do not copy the pieces first: they build an array of entries pointing into the caller's
 * memory and pass it to a replaceable writev function. With a budget the remaining entries are
 * sent in a loop; with a rest buffer there is one attempt and the unsent bytes are copied there.
 * On failure errno is copied before an exception is built, since building it may change errno.
 */
#include <IOTools/TimedIO.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <Exceptions.h>
#include <SystemTools/SystemTime.h>
#include <qel/syscalls.h>

namespace {

const char READ_TIMEOUT_MESSAGE[] = "Cannot read enough data within the specified timeout";
const char WRITE_TIMEOUT_MESSAGE[] = "Cannot write enough data within the specified timeout";

// The most entries one writev call accepts (IOV_MAX on Linux).
const unsigned int MAX_IOVECS_PER_CALL = 1024;

ssize_t
defaultWritev(int fd, const struct iovec *iov, int iovcnt) {
	return qel::syscalls::writev(fd, iov, iovcnt);
}

WritevFunction writevFunction = defaultWritev;

// An iovec array on the stack for small counts, on the heap otherwise.
class IovecArray {
	struct iovec inlineEntries[8];
	std::unique_ptr<struct iovec[]> heapEntries;

public:
	// May point into this same object (`inlineEntries`), so an IovecArray must stay where it was
	// constructed.
	struct iovec *entries;

	explicit IovecArray(size_t count) {
		// Eight pieces fit inline. The rest-buffer overload asks for one entry more, so there
		// eight pieces already go to the heap.
		if (count <= 8) {
			entries = inlineEntries;
		} else {
			heapEntries.reset(new struct iovec[count]);
			entries = heapEntries.get();
		}
	}
};

// Appends the non-empty pieces to `vec` from position `n`; returns the
// total of their sizes and advances `n`.
size_t
fillIovecs(struct iovec *vec, size_t &n, const StaticString pieces[], unsigned int count) {
	size_t total = 0;
	for (unsigned int i = 0; i < count; i++) {
		if (!pieces[i].empty()) {
			// The entry aliases the piece's bytes, which must therefore stay alive and unmoved
			// until the last writev. The cast is needed because iov_base is not const; writev only
			// reads from it.
			vec[n].iov_base = const_cast<char *>(pieces[i].data());
			vec[n].iov_len = pieces[i].size();
			total += pieces[i].size();
			n++;
		}
	}
	return total;
}

void
appendPieces(std::string &output, const StaticString pieces[], unsigned int count) {
	for (unsigned int i = 0; i < count; i++) {
		output.append(pieces[i].data(), pieces[i].size());
	}
}

int
iovecsForOneCall(size_t n) {
	// With 1500 entries the first call gets 1024. The other 476 go out in later rounds of the
	// loop, or end up in the rest buffer.
	return (int) std::min<size_t>(n, MAX_IOVECS_PER_CALL);
}

void
setNonBlockingFlag(int fd, bool nonBlocking, const char *getFailure, const char *setFailure) {
	int flags;
	do {
		// F_SETFL replaces the whole set of status flags, so the current ones are fetched first
		// and just one bit is changed.
		flags = fcntl(fd, F_GETFL);
	} while (flags == -1 && errno == EINTR);
	if (flags == -1) {
		int e = errno;
		throw SystemException(getFailure, e);
	}

	if (nonBlocking) {
		flags |= O_NONBLOCK;
	} else {
		flags &= ~O_NONBLOCK;
	}

	int ret;
	do {
		ret = fcntl(fd, F_SETFL, flags);
	} while (ret == -1 && errno == EINTR);
	if (ret == -1) {
		int e = errno;
		throw SystemException(setFailure, e);
	}
}

// Whole milliseconds, rounded down; budgets beyond what poll can express
// are capped rather than wrapped into a negative (infinite) wait.
int
pollMsec(unsigned long long usec) {
	// 2500 microseconds become 2 ms; anything below 1000 becomes 0, which makes poll check once
	// and return immediately.
	return (int) std::min<unsigned long long>(usec / 1000, INT_MAX);
}

} // namespace


bool
waitUntilIOEvent(int fd, short events, unsigned long long *timeout) {
	struct pollfd pfd;
	pfd.fd = fd;
	pfd.events = events;
	pfd.revents = 0;

	unsigned long long msec = pollMsec(*timeout);
	unsigned long long startTime = SystemTime::getMonotonicUsec();
	// A signal breaks poll with EINTR; the retry waits only for what is
	// left of the budget, or a stream of signals would stretch the wait
	// without end.
	int ret = qel::syscalls::interruptible_call(
		[&]() {
			// The subtraction is unsigned, so elapsed time is capped at the budget: with 100 ms
			// allowed and 130 ms gone, the retry polls with 0 instead of a wrapped value.
			unsigned long long elapsedMsec =
				(SystemTime::getMonotonicUsec() - startTime) / 1000;
			return ::poll(&pfd, 1, (int) (msec - std::min(elapsedMsec, msec)));
		},
		[](int result) { return result == -1; });
	if (ret == -1) {
		int e = errno;
		throw SystemException("poll() failed", e);
	}

	// Measured from the first attempt, so interrupted polls are charged too. Because of the
	// rounding, a budget of 2500 microseconds may time out after 2 ms with a little still left in
	// `*timeout`.
	unsigned long long elapsed = SystemTime::getMonotonicUsec() - startTime;
	*timeout -= std::min(elapsed, *timeout);
	// Errors and hang-ups also count as an event; the read or write that follows is what reports
	// them.
	return ret != 0;
}

bool
waitUntilReadable(int fd, unsigned long long *timeout) {
	return waitUntilIOEvent(fd, POLLIN, timeout);
}

bool
waitUntilWritable(int fd, unsigned long long *timeout) {
	return waitUntilIOEvent(fd, POLLOUT | POLLHUP, timeout);
}

unsigned int
readExact(int fd, void *buffer, unsigned int size, unsigned long long *timeout) {
	unsigned int alreadyRead = 0;
	while (alreadyRead < size) {
		// A budget already at 0 does not fail by itself: poll still runs once, and data that is
		// already there is read.
		if (timeout != nullptr && !waitUntilReadable(fd, timeout)) {
			throw TimeoutException(READ_TIMEOUT_MESSAGE);
		}
		// A read may deliver less than asked for, so each round continues behind the bytes already
		// stored and asks only for the remainder.
		ssize_t ret = qel::syscalls::read(fd, (char *) buffer + alreadyRead,
			size - alreadyRead);
		if (ret == -1) {
			int e = errno;
			throw SystemException("read() failed", e);
		} else if (ret == 0) {
			break;
		}
		alreadyRead += (unsigned int) ret;
	}
	return alreadyRead;
}

void
writeExact(int fd, const void *data, unsigned int size, unsigned long long *timeout) {
	unsigned int written = 0;
	// A size of 0 returns at once, without polling or writing.
	while (written < size) {
		if (timeout != nullptr && !waitUntilWritable(fd, timeout)) {
			throw TimeoutException(WRITE_TIMEOUT_MESSAGE);
		}
		ssize_t ret = qel::syscalls::write(fd, (const char *) data + written,
			size - written);
		if (ret == -1) {
			int e = errno;
			throw SystemException("write() failed", e);
		}
		written += (unsigned int) ret;
	}
}

void
writeExact(int fd, const StaticString &data, unsigned long long *timeout) {
	writeExact(fd, data.data(), (unsigned int) data.size(), timeout);
}

void
gatheredWrite(int fd, const StaticString pieces[], unsigned int count,
	unsigned long long *timeout)
{
	IovecArray array(count);
	struct iovec *vec = array.entries;
	size_t n = 0;
	size_t total = fillIovecs(vec, n, pieces, count);
	size_t written = 0;

	while (written < total) {
		// With no timeout nothing waits for writability, so a full non-blocking descriptor makes
		// writev fail with EAGAIN, which is thrown like other errors.
		if (timeout != nullptr && !waitUntilWritable(fd, timeout)) {
			throw TimeoutException(WRITE_TIMEOUT_MESSAGE);
		}
		ssize_t ret = writevFunction(fd, vec, iovecsForOneCall(n));
		if (ret == -1) {
			int e = errno;
			throw SystemException("Unable to write all data", e);
		}
		written += (size_t) ret;

		// Drop the entries written in full and shorten the first one that
		// was written in part.
		size_t rest = (size_t) ret;
		// With entries of 5, 3 and 4 bytes and 6 written, the first is dropped (rest 1) and the
		// second then starts one byte later with 2 left. An entry that was written exactly to its
		// end is dropped as well.
		while (n > 0 && rest >= vec->iov_len) {
			rest -= vec->iov_len;
			vec++;
			n--;
		}
		if (n > 0) {
			vec->iov_base = (char *) vec->iov_base + rest;
			vec->iov_len -= rest;
		}
	}
}

ssize_t
gatheredWrite(int fd, const StaticString pieces[], unsigned int count,
	std::string &restBuffer)
{
	IovecArray array((size_t) count + 1);
	struct iovec *vec = array.entries;
	size_t n = 0;
	size_t restSize = restBuffer.size();
	if (restSize > 0) {
		// Entry 0 points into `restBuffer` itself, so the string must not be changed before writev
		// has returned.
		vec[0].iov_base = const_cast<char *>(restBuffer.data());
		vec[0].iov_len = restSize;
		n = 1;
	}
	size_t total = restSize + fillIovecs(vec, n, pieces, count);
	if (total == 0) {
		// Tells this 0 apart from the 0 returned for a full descriptor, which carries EAGAIN.
		errno = 0;
		return 0;
	}

	ssize_t ret = writevFunction(fd, vec, iovecsForOneCall(n));
	if (ret == -1) {
		if (errno == EAGAIN) {
			// Nothing was sent and the old bytes are still at the front, so appending the pieces
			// keeps the stream order. errno is set again afterwards because the append may
			// allocate and change it.
			appendPieces(restBuffer, pieces, count);
			errno = EAGAIN;
			return 0;
		}
		return -1;
	}

	size_t written = (size_t) ret;
	if (restSize > 0) {
		restBuffer.erase(0, std::min(written, restSize));
	}
	// Old bytes remain, so no byte of the pieces was sent and they are kept whole: with 10 old
	// bytes and 4 written, 6 stay, followed by the pieces.
	if (!restBuffer.empty()) {
		appendPieces(restBuffer, pieces, count);
		return ret;
	}

	// Everything of the old rest buffer left; keep the unwritten tail of
	// the pieces. Entry 0 (the old rest buffer, if any) is skipped by size
	// only: its bytes were just erased.
	size_t skip = written;
	// With 10 old bytes, pieces of 5 and 7, and 12 written, entry 0 uses up 10 of `skip`, the last
	// 3 bytes of the first piece are kept, then all 7 of the second. The walk covers all `n`
	// entries, including those beyond the limit of one call.
	for (size_t i = 0; i < n; i++) {
		if (skip >= vec[i].iov_len) {
			skip -= vec[i].iov_len;
		} else {
			restBuffer.append((const char *) vec[i].iov_base + skip, vec[i].iov_len - skip);
			skip = 0;
		}
	}
	return ret;
}

void
setWritevFunction(WritevFunction fn) {
	writevFunction = (fn != nullptr) ? fn : defaultWritev;
}

void
setBlocking(int fd) {
	setNonBlockingFlag(fd, false,
		"Cannot set socket to blocking mode: cannot get socket flags",
		"Cannot set socket to blocking mode: cannot set socket flags");
}

void
setNonBlocking(int fd) {
	setNonBlockingFlag(fd, true,
		"Cannot set socket to non-blocking mode: cannot get socket flags",
		"Cannot set socket to non-blocking mode: cannot set socket flags");
}

std::pair<std::string, bool>
readAll(int fd, size_t maxSize) {
	std::string result;
	char buf[32768];

	while (result.size() < maxSize) {
		// Never asks for more than is still allowed: with `maxSize` 40000 and a full first read of
		// 32768, the next asks for 7232. A `maxSize` of 0 returns false without reading.
		size_t wanted = std::min(maxSize - result.size(), sizeof(buf));
		ssize_t ret;
		do {
			ret = ::read(fd, buf, wanted);
		} while (ret == -1 && errno == EINTR);
		if (ret == 0 || (ret == -1 && errno == ECONNRESET)) {
			return std::make_pair(result, true);
		} else if (ret == -1) {
			int e = errno;
			throw SystemException("Cannot read from file descriptor", e);
		}
		result.append(buf, (size_t) ret);
	}
	return std::make_pair(result, false);
}
