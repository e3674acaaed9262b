#include <ServerKit/EdgeReadPoller.h>
#include <ServerKit/Context.h>
#include <ServerKit/FdSourceChannel.h>
#include <ServerKit/IoWatcher.h>
#include <MemoryKit/Prefetch.h>
#include <sys/epoll.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <LoggingKit/Logging.h>

namespace ServerKit {

static std::atomic<unsigned int> nextSerial(0);

EdgeReadPoller::EdgeReadPoller(Context *_context)
	: context(_context),
	  epollFd(-1),
	  serial(nextSerial.fetch_add(1, std::memory_order_relaxed)),
	  registered(0),
	  alone(nullptr)
{
	ev_io_init(&watcher, onReady, -1, EV_READ);
	watcher.data = this;
}

EdgeReadPoller::~EdgeReadPoller() {
	if (epollFd != -1) {
		stopIoWatcher(context, watcher);
		P_LOG_FILE_DESCRIPTOR_CLOSE(epollFd);
		close(epollFd);
	}
}

void
EdgeReadPoller::initialize() {
	epollFd = epoll_create1(EPOLL_CLOEXEC);
	if (epollFd == -1) {
		int e = errno;
		P_WARN("Cannot create an epoll set for client connections: " << strerror(e)
			<< " (errno=" << e << "); watching them level-triggered");
		return;
	}
	P_LOG_FILE_DESCRIPTOR_OPEN(epollFd);
	P_LOG_FILE_DESCRIPTOR_PURPOSE(epollFd, "Server kit: epoll set of client connections");
	ev_io_set(&watcher, epollFd, EV_READ);
}

bool
EdgeReadPoller::add(int fd, FdSourceChannel *source) {
	if (epollFd == -1) {
		return false;
	}
	if (registered == 0 && alone == nullptr) {
		alone = source;
		return false;
	}
	if (alone != nullptr) {
		FdSourceChannel *first = alone;
		alone = nullptr;
		first->joinEdgePoller();
	}
	return insert(fd, source);
}

bool
EdgeReadPoller::insert(int fd, FdSourceChannel *source) {
	if (epollFd == -1) {
		return false;
	}
	if (!ev_is_active(&watcher)) {
		ev_io_start(context->libev->getLoop(), &watcher);
	}
	struct epoll_event event;
	memset(&event, 0, sizeof(event));
	event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
	event.data.fd = fd;
	if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
		return false;
	}
	own(fd, source);
	return true;
}

void
EdgeReadPoller::own(int fd, FdSourceChannel *source) {
	if ((size_t) fd >= owners.size()) {
		owners.resize(fd + 1, nullptr);
		parkedEvents.resize(fd + 1, 0);
	}
	owners[fd] = source;
	if (!source->readsOnEdgesAlways) {
		registered++;
	}
}

EdgeParking
EdgeReadPoller::park(int fd, FdSourceChannel *source) {
	if ((size_t) fd >= owners.size() || owners[fd] != source) {
		return -1;
	}
	owners[fd] = nullptr;
	parkedEvents[fd] = 0;
	if (!source->readsOnEdgesAlways) {
		registered--;
	}
	return parking();
}

bool
EdgeReadPoller::adopt(int fd, FdSourceChannel *source, EdgeParking parkedIn) {
	if (parkedIn == -1) {
		return insert(fd, source);
	}
	if (parkedIn == parking()) {
		if ((size_t) fd < owners.size() && owners[fd] == nullptr) {
			// An edge reported while parked (the process's close, say)
			// is not reported again.
			unsigned int missed = parkedEvents[fd];
			parkedEvents[fd] = 0;
			own(fd, source);
			if (missed != 0) {
				source->onEdge(missed);
			}
			return true;
		}
	} else {
		// Another loop's set, which that loop no longer uses. Fails only
		// when that set has gone (its descriptor closed at its loop's
		// end), which took the registration with it; then the number is
		// no set's, or another set's that cannot hold this open file.
		epoll_ctl(edgeParkingSet(parkedIn), EPOLL_CTL_DEL, fd, NULL);
	}
	return insert(fd, source);
}

void
EdgeReadPoller::remove(int fd, FdSourceChannel *source) {
	if ((size_t) fd < owners.size() && owners[fd] == source) {
		owners[fd] = nullptr;
		// Fails only for a descriptor that is not in the set any more,
		// which leaves nothing to do.
		epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, NULL);
	}
	if (!source->readsOnEdgesAlways) {
		registered--;
	}
}

void
EdgeReadPoller::onReady(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) revents;
	EdgeReadPoller *self = static_cast<EdgeReadPoller *>(io->data);
	struct epoll_event events[MAX_EVENTS];
	int n;
	do {
		n = epoll_wait(self->epollFd, events, MAX_EVENTS, 0);
	} while (n == -1 && errno == EINTR);
	// The queue takes each source at its head: from the last report to
	// the first, so that it is read in the order of the reports. Only
	// marks and queues, so no source can go away in between.
	for (int i = n - 1; i >= 0; i--) {
		int fd = events[i].data.fd;
		FdSourceChannel *source = self->ownerOf(fd);
		if (i > 0 && n >= (int) READ_QUEUE_PREFETCH_MIN) {
			// Marked next; with many connections it is not in the cache.
			// A parked descriptor has no owner.
			const FdSourceChannel *next = self->ownerOf(events[i - 1].data.fd);
			if (next != nullptr) {
				MemoryKit::prefetchForWriting(next, sizeof(FdSourceChannel));
			}
		}
		if (source != nullptr) {
			source->onEdge(events[i].events);
		} else if ((size_t) fd < self->parkedEvents.size()) {
			self->parkedEvents[fd] |= events[i].events;
		}
	}
	FdSourceChannel *last = n == 1 ? self->ownerOf(events[0].data.fd) : nullptr;
	if (last != nullptr && self->registered == 1 && !last->readsOnEdgesAlways) {
		// The one source left in the set: alone, it watches through libev
		// again.
		self->remove(last->getFd(), last);
		self->alone = last;
		last->leftEdgePoller();
	}
}

} // namespace ServerKit
