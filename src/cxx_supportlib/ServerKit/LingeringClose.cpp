/*
 * Each descriptor gets a heap-allocated Entry, linked into the closer's list, with a read watcher
 * and a timer. close() drains once right away and starts the watchers only if input may still
 * come. After that onReadable, onTimeout or closeAll, whichever is first, ends the entry through
 * finish(), which alone unlinks, frees and closes.
 */
#include <ServerKit/LingeringClose.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <LoggingKit/Logging.h>

namespace ServerKit {

// Both watchers are embedded and libev keeps their addresses while they are active, so an Entry
// must not move or be freed before they are stopped.
struct LingeringCloser::Entry {
	ev_io io;
	ev_timer timer;
	struct ev_loop *loop;
	LingeringCloser *owner;
	boost::uint64_t drained;
	TAILQ_ENTRY(Entry) next;
};

LingeringCloser::LingeringCloser()
	: entryCount(0)
{
	TAILQ_INIT(&entries);
}

LingeringCloser::~LingeringCloser() {
	closeAll();
}

void
LingeringCloser::closeAll() {
	while (!TAILQ_EMPTY(&entries)) {
		finish(TAILQ_FIRST(&entries));
	}
}

void
LingeringCloser::close(struct ev_loop *loop, int fd) {
	// A failure means the connection is gone already; the drain finds out.
	::shutdown(fd, SHUT_WR);
	Entry *entry = new Entry();
	entry->loop = loop;
	entry->owner = this;
	entry->drained = 0;
	ev_io_init(&entry->io, onReadable, fd, EV_READ);
	entry->io.data = entry;
	// Repeat 0 makes this a one-shot timer: the limit runs from close() and incoming data does not
	// extend it.
	ev_timer_init(&entry->timer, onTimeout, LINGERING_CLOSE_SECONDS, 0);
	entry->timer.data = entry;
	TAILQ_INSERT_TAIL(&entries, entry, next);
	entryCount++;
	// The watchers are not started yet; finish() may still stop them, since stopping an inactive
	// watcher does nothing.
	if (drain(entry)) {
		finish(entry);
		return;
	}
	ev_io_start(loop, &entry->io);
	ev_timer_start(loop, &entry->timer);
}

bool
LingeringCloser::drain(Entry *entry) {
	char buffer[16 * 1024];
	// A fast client must not hold the loop: after this many reads the rest
	// waits for the next readiness event (the watcher is level-triggered).
	const unsigned int MAX_READS_PER_EVENT = 16;
	for (unsigned int reads = 0; reads < MAX_READS_PER_EVENT; ) {
		// Needs a non-blocking descriptor, or a silent client would stall the loop here. One call
		// drops at most 16 * 16 KiB = 256 KiB.
		ssize_t ret = ::read(entry->io.fd, buffer, sizeof(buffer));
		if (ret > 0) {
			reads++;
			entry->drained += ret;
			if (entry->drained >= LINGERING_CLOSE_MAX_BYTES) {
				return true;
			}
		} else if (ret == 0) {
			return true;
		} else if (errno == EINTR) {
			continue;
		} else {
			return errno != EAGAIN && errno != EWOULDBLOCK;
		}
	}
	return false;
}

void
LingeringCloser::onReadable(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) revents;
	Entry *entry = static_cast<Entry *>(io->data);
	if (drain(entry)) {
		entry->owner->finish(entry);
	}
}

void
LingeringCloser::onTimeout(struct ev_loop *loop, ev_timer *timer, int revents) {
	(void) loop;
	(void) revents;
	Entry *entry = static_cast<Entry *>(timer->data);
	entry->owner->finish(entry);
}

void
LingeringCloser::finish(Entry *entry) {
	// Stop before delete, or the loop would keep pointers into freed memory.
	ev_io_stop(entry->loop, &entry->io);
	ev_timer_stop(entry->loop, &entry->timer);
	TAILQ_REMOVE(&entries, entry, next);
	entryCount--;
	int fd = entry->io.fd;
	delete entry;
	// EINTR is not retried: on Linux the number is already released and may belong to another
	// thread's new descriptor.
	if (::close(fd) == -1 && errno != EINTR) {
		P_DEBUG("Cannot close a lingering client connection: errno=" << errno);
	}
	P_LOG_FILE_DESCRIPTOR_CLOSE(fd);
}

} // namespace ServerKit
