/*
 * Drains a descriptor on a background thread until end of file, a read error or stop(). Each chunk
 * read is first added to a bounded buffer under the lock, then split into lines for the log
 * without it. When the output ends by itself, the thread sets the stopped flag and then calls the
 * callback; after an interruption it does neither.
 */
#include <Core/SpawningKit/Handshake/BackgroundIOCapturer.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <boost/bind/bind.hpp>
#include <boost/thread/locks.hpp>

#include <LoggingKit/AppOutput.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/thread.h>

namespace SpawningKit {

// The initial data counts towards the kept bytes but is not logged here, since only chunks read by
// the thread go to the log.
BackgroundIOCapturer::BackgroundIOCapturer(const FileDescriptor &_fd, pid_t _pid,
	const std::string &_appGroupName, const std::string &_appLogFile,
	uid_t appUid, gid_t appGid,
	const StaticString &_channelName, const std::string &initialData)
	: fd(_fd),
	  pid(_pid),
	  appGroupName(_appGroupName),
	  appLogFile(LoggingKit::acquireAppLogFile(_appGroupName, _appLogFile, appUid, appGid)),
	  channelName(_channelName),
	  data(initialData),
	  dropped(0),
	  stopped(false)
	{ }

BackgroundIOCapturer::~BackgroundIOCapturer() {
	stop();
}

void
BackgroundIOCapturer::setEndReachedCallback(const boost::function<void ()> &callback) {
	endReachedCallback = callback;
}

void
BackgroundIOCapturer::start() {
	assert(thr == nullptr);
	thr.reset(new qel::thread(boost::bind(&BackgroundIOCapturer::capture, this),
		"Background I/O capturer", 64 * 1024));
}

void
BackgroundIOCapturer::stop() {
	if (thr != nullptr) {
		// An interruption of the caller must not cut the join short, because the thread still uses
		// this object. Resetting the pointer makes a second stop(), such as the destructor's, do
		// nothing.
		qel::this_thread::disable_interruption di;
		qel::this_thread::disable_syscall_interruption dsi;
		thr->interrupt_and_join(true);
		thr.reset();
	}
}

std::string
BackgroundIOCapturer::getData() const {
	boost::lock_guard<boost::mutex> l(syncher);
	// The buffer may hold more than is shown. With 300 KiB held and nothing trimmed yet, excess is
	// 45056 bytes: the marker reports that number and the last 262144 bytes follow.
	size_t excess = data.size() > MAX_KEPT_BYTES ? data.size() - MAX_KEPT_BYTES : 0;
	boost::uint64_t totalDropped = dropped + excess;
	if (totalDropped == 0) {
		return data;
	}
	return droppedBytesMarker(totalDropped) + data.substr(excess);
}

bool
BackgroundIOCapturer::isStopped() const {
	boost::lock_guard<boost::mutex> l(syncher);
	return stopped;
}

std::string
BackgroundIOCapturer::droppedBytesMarker(boost::uint64_t dropped) {
	return "[" + toString(dropped) + " earlier bytes of output were dropped; the last "
		+ toString(MAX_KEPT_BYTES) + " bytes follow]\n";
}

void
BackgroundIOCapturer::capture() {
	char buf[READ_SIZE];
	try {
		while (true) {
			ssize_t ret = qel::syscalls::read(fd, buf, sizeof(buf));
			// Saved at once, as later calls may change errno.
			int e = errno;
			if (ret == -1 && e == EAGAIN) {
				// A non-blocking descriptor: wait for data instead of
				// spinning on the read.
				struct pollfd pfd;
				pfd.fd = fd;
				pfd.events = POLLIN;
				pfd.revents = 0;
				qel::syscalls::poll(&pfd, 1, -1);
				continue;
			}
			// From here to the end of this pass a chunk already read is stored and logged without
			// its system calls being interrupted; a pending stop() takes effect at a later read or
			// poll.
			qel::this_thread::disable_syscall_interruption dsi;
			if (ret == 0) {
				break;
			} else if (ret > 0) {
				keep(buf, ret);
				logChunk(buf, ret);
			} else {
				P_WARN("Background I/O capturer error: " << strerror(e)
					<< " (errno=" << e << ")");
				break;
			}
		}
	} catch (const qel::thread_interrupted &) {
		// stop(): ends without the end-reached report.
		return;
	}

	{
		// The flag is set before the callback so that the callback sees isStopped() as true, and
		// the block releases the lock first so that it can call getData() without deadlock.
		boost::lock_guard<boost::mutex> l(syncher);
		stopped = true;
	}
	if (endReachedCallback) {
		endReachedCallback();
	}
}

void
BackgroundIOCapturer::keep(const char *buf, size_t size) {
	boost::lock_guard<boost::mutex> l(syncher);
	data.append(buf, size);
	// Trimming only at twice the bound keeps the copying amortised.
	if (data.size() > 2 * MAX_KEPT_BYTES) {
		// For example, 524288 held bytes plus a read of 8192 give 532480; 270336 are erased and
		// the newest 262144 stay.
		size_t excess = data.size() - MAX_KEPT_BYTES;
		data.erase(0, excess);
		dropped += excess;
	}
}

void
BackgroundIOCapturer::logChunk(const char *buf, size_t size) {
	if (size == 1 && buf[0] == '\n') {
		return;
	}
	// Needs a size of at least 1, which capture() ensures by passing only positive read results.
	// Dropping the final newline avoids an empty last piece.
	if (buf[size - 1] == '\n') {
		size--;
	}
	const char *pos = buf;
	const char *end = buf + size;
	while (pos <= end) {
		const char *newline = (const char *) memchr(pos, '\n', end - pos);
		const char *lineEnd = newline != nullptr ? newline : end;
		// Empty lines are skipped: "a\n\nb\n" logs "a" and "b".
		if (lineEnd > pos) {
			LoggingKit::logAppOutput(appGroupName, pid, channelName, pos,
				lineEnd - pos, appLogFile.get());
		}
		if (newline == nullptr) {
			break;
		}
		pos = newline + 1;
	}
}

} // namespace SpawningKit
