#include <ServerKit/FdSourceChannel.h>
#include <MemoryKit/Prefetch.h>
#include <ServerKit/Context.h>
#include <ServerKit/IoWatcher.h>
#include <sys/epoll.h>
#include <cassert>
#include <cerrno>
#include <unistd.h>

namespace ServerKit {

using MemoryKit::mbuf;

FdSourceChannel::FdSourceChannel()
	: burstReadCount(1),
	  releasesUnsharedBlockWhenDrained(false),
	  readsInReportOrder(false),
	  readsOnEdges(false),
	  readsOnEdgesAlways(false),
	  awaitsFirstEdge(false),
	  prefetchBefore(0),
	  prefetchAfter(0),
	  prefetchReferred(nullptr),
	  nextQueued(nullptr),
	  prevQueuedLink(nullptr),
	  edgeRegistered(false),
	  edgeWatching(false),
	  edgeReadable(false),
	  edgeHungUp(false)
{
	ev_io_init(&watcher, onReadable, -1, EV_READ);
	watcher.data = this;
}

FdSourceChannel::~FdSourceChannel() {
	stopWatching();
	// Also when destroyed while still bound: the poller must not report
	// to it.
	leaveEdgePoller();
}

void
FdSourceChannel::leaveEdgePoller() {
	if (edgeRegistered) {
		context->edgeReads.remove(watcher.fd, this);
		edgeRegistered = false;
	} else if (readsOnEdges && !readsOnEdgesAlways && watcher.fd != -1) {
		// Bound, so with a context: it may be the one alone.
		context->edgeReads.forget(this);
	}
}

EdgeParking
FdSourceChannel::parkEdgeRegistration() {
	stopWatching();
	if (!edgeRegistered) {
		return -1;
	}
	edgeRegistered = false;
	return context->edgeReads.park(watcher.fd, this);
}

void
FdSourceChannel::joinEdgePoller() {
	if (!context->edgeReads.insert(watcher.fd, this)) {
		return;
	}
	bool wasWatching = ev_is_active(&watcher);
	// A read already queued by libev's report stays queued.
	stopIoWatcher(context, watcher);
	edgeRegistered = true;
	// The kernel reports at registration what is ready then; a read that
	// finds nothing costs less than relying on that.
	edgeReadable = true;
	edgeHungUp = false;
	if (wasWatching) {
		startWatching();
	}
}

void
FdSourceChannel::leftEdgePoller() {
	bool wasWatching = edgeWatching;
	edgeRegistered = false;
	edgeWatching = false;
	// A read queued by the last report stays queued; libev reports what
	// is left after it, level-triggered.
	if (wasWatching) {
		startWatching();
	}
}

void
FdSourceChannel::reinitialize(int fd, EdgeParking parkedIn) {
	assert(parkedIn == -1 || (readsOnEdges && readsOnEdgesAlways));
	Channel::reinitialize();
	io.reset();
	ev_io_set(&watcher, fd, EV_READ);
	if (readsOnEdges) {
		// Bytes may have come before the registration. (Set first: an
		// adopted registration hands over what was reported meanwhile.)
		edgeReadable = !(awaitsFirstEdge && readsOnEdgesAlways);
		edgeHungUp = false;
		edgeRegistered = readsOnEdgesAlways ? context->edgeReads.adopt(fd, this, parkedIn)
			: context->edgeReads.add(fd, this);
	}
	awaitsFirstEdge = false;
}

void
FdSourceChannel::reinitializeOnWatchedDescriptor(int fd, EdgeParking parkedIn) {
	reinitialize(fd, parkedIn);
	// ev_io_set marks the descriptor as possibly new, which makes libev
	// re-register it even when the watched events have not changed. Not
	// for a source on edges: libev has not watched the descriptor for it,
	// so what libev knows of it may be of a file closed since (it watches
	// through libev only when the poller refused the descriptor: while the
	// source of the request before still has it registered).
	if (!readsOnEdges) {
		watcher.events &= ~EV__IOFDSET;
	}
}

void
FdSourceChannel::startReading() {
	startReadingInNextTick();
	readAndFeed();
}

void
FdSourceChannel::startReadingInNextTick() {
	assert(Channel::acceptingInput());
	startWatching();
}

void
FdSourceChannel::startWatching() {
	if (!edgeRegistered) {
		ev_io_start(context->libev->getLoop(), &watcher);
		return;
	}
	edgeWatching = true;
	if (edgeReadable) {
		queueRead();
	}
}

bool
FdSourceChannel::watching() const {
	return edgeRegistered ? edgeWatching : ev_is_active(&watcher);
}

void
FdSourceChannel::onEdge(boost::uint32_t events) {
	edgeReadable = true;
	if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
		edgeHungUp = true;
	}
	if (edgeWatching) {
		queueRead();
	}
}

void
FdSourceChannel::deinitialize() {
	readBuffer = mbuf();
	stopWatching();
	leaveEdgePoller();
	edgeReadable = false;
	ev_io_set(&watcher, -1, EV_READ);
	consumedCallback = nullptr;
	Channel::deinitialize();
}

void
FdSourceChannel::endWithError(int errcode) {
	assert(acceptingInput());
	stopWatching();
	readBuffer = mbuf();
	feedError(errcode);
}

ReadableSourceQueue::ReadableSourceQueue()
	: first(nullptr),
	  count(0)
{
	ev_prepare_init(&watcher, FdSourceChannel::onQueuedReadsDue);
	watcher.data = this;
	ev_idle_init(&moreQueued, onMoreQueued);
}

void
ReadableSourceQueue::onMoreQueued(struct ev_loop *loop, ev_idle *idle, int revents) {
	(void) revents;
	ev_idle_stop(loop, idle);
}

void
FdSourceChannel::onReadable(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) revents;
	FdSourceChannel *self = static_cast<FdSourceChannel *>(io->data);
	if (self->readsInReportOrder) {
		self->queueRead();
		return;
	}
	RefGuard guard(self->hooks, self, __FILE__, __LINE__);
	self->readAndFeed();
}

// libev runs the callbacks of one poll in reverse order, so inserting each
// at the head leaves the queue in the order of the poll.
void
FdSourceChannel::queueRead() {
	if (prevQueuedLink != nullptr) {
		return;
	}
	ReadableSourceQueue &queue = context->readableSources;
	nextQueued = queue.first;
	if (nextQueued != nullptr) {
		nextQueued->prevQueuedLink = &nextQueued;
	}
	prevQueuedLink = &queue.first;
	queue.first = this;
	queue.count++;
	if (!ev_is_active(&queue.watcher)) {
		ev_prepare_start(context->libev->getLoop(), &queue.watcher);
	}
}

void
FdSourceChannel::unqueueRead() {
	if (prevQueuedLink == nullptr) {
		return;
	}
	*prevQueuedLink = nextQueued;
	if (nextQueued != nullptr) {
		nextQueued->prevQueuedLink = prevQueuedLink;
	}
	nextQueued = nullptr;
	prevQueuedLink = nullptr;
	ReadableSourceQueue &queue = context->readableSources;
	queue.count--;
	if (queue.first == nullptr && ev_is_active(&queue.watcher)) {
		ev_prepare_stop(context->libev->getLoop(), &queue.watcher);
	}
}

void
FdSourceChannel::stopWatching() {
	if (context != nullptr) {
		unqueueRead();
	}
	edgeWatching = false;
	stopIoWatcher(context, watcher);
}

void
FdSourceChannel::onQueuedReadsDue(struct ev_loop *loop, ev_prepare *prepare, int revents) {
	(void) revents;
	ReadableSourceQueue *queue = static_cast<ReadableSourceQueue *>(prepare->data);
	// The sources queued until now; a read may end other sources, which
	// then leave this list themselves. A source queued while they are read
	// (an edge-triggered one whose read filled its buffer) waits for the
	// next turn, after the loop has polled once without blocking.
	FdSourceChannel *due = queue->first;
	queue->first = nullptr;
	bool prefetching = queue->count >= READ_QUEUE_PREFETCH_MIN;
	if (due != nullptr) {
		due->prevQueuedLink = &due;
		if (prefetching) {
			prefetchFirst(due);
		}
	}
	while (due != nullptr) {
		FdSourceChannel *self = due;
		self->unqueueRead();
		if (prefetching) {
			prefetchAhead(due);
		}
		RefGuard guard(self->hooks, self, __FILE__, __LINE__);
		self->readAndFeed();
	}
	if (queue->first != nullptr && !ev_is_active(&queue->moreQueued)) {
		ev_idle_start(loop, &queue->moreQueued);
	}
}

void
FdSourceChannel::prefetchOwner() const {
	MemoryKit::prefetchForWriting(owner(), prefetchBefore + prefetchAfter);
}

void
FdSourceChannel::prefetchReferredByOwner(unsigned int depth) const {
	if (prefetchReferred != nullptr) {
		prefetchReferred(owner(), depth);
	}
}

// The pipeline's start: the first two sources' owners, then the turn of
// the first read (its own later stages wait, once per turn).
void
FdSourceChannel::prefetchFirst(const FdSourceChannel *first) {
	first->prefetchOwner();
	if (first->nextQueued != nullptr) {
		first->nextQueued->prefetchOwner();
	}
	prefetchAhead(first);
}

// While the source before `next` is read: the owner three ahead, what the
// owner two ahead refers to, and what that refers to for `next`. Each stage
// reads only memory that the one before asked for a read earlier.
void
FdSourceChannel::prefetchAhead(const FdSourceChannel *next) {
	if (next == nullptr) {
		return;
	}
	const FdSourceChannel *second = next->nextQueued;
	if (second != nullptr) {
		if (second->nextQueued != nullptr) {
			second->nextQueued->prefetchOwner();
		}
		second->prefetchReferredByOwner(1);
	}
	next->prefetchReferredByOwner(2);
}

void
FdSourceChannel::onChannelConsumed(Channel *channel, unsigned int size) {
	(void) size;
	FdSourceChannel *self = static_cast<FdSourceChannel *>(channel);
	self->consumedCallback = nullptr;
	if (self->acceptingInput()) {
		self->startWatching();
	}
}

// The consumer is busy: read nothing more until it has taken the fed bytes.
// When it ended the channel instead, reading never resumes.
void
FdSourceChannel::stopWatcherAndWaitForConsumer() {
	stopWatching();
	if (mayAcceptInputLater()) {
		consumedCallback = onChannelConsumed;
	}
}

void
FdSourceChannel::readAndFeed() {
	unsigned int origGeneration = generation;

	if (!acceptingInput()) {
		stopWatcherAndWaitForConsumer();
		return;
	}

	for (boost::uint32_t i = 0; i < burstReadCount; i++) {
		if (readBuffer.empty()) {
			readBuffer = MemoryKit::mbuf_get(&context->mbuf_pool);
			if (readBuffer.empty()) {
				// Never pass this off as end of file: the consumer would
				// take a truncated stream for a complete one.
				stopWatching();
				feedError(ENOMEM);
				return;
			}
		}

		size_t size = readBuffer.size();
		ssize_t ret;
		do {
			ret = io.readSome(watcher.fd, readBuffer.start, size);
		} while (ret == -1 && errno == EINTR);
		if (edgeRegistered && (ret == -1 ? errno == EAGAIN || errno == EWOULDBLOCK
			: (size_t) ret < size && !edgeHungUp))
		{
			// Drained: the next byte brings a new edge.
			edgeReadable = false;
		}

		if (ret > 0) {
			mbuf data(readBuffer, 0, (unsigned int) ret);
			if ((size_t) ret == size) {
				readBuffer = mbuf();
			} else {
				readBuffer = mbuf(readBuffer, (unsigned int) ret);
			}
			feedWithoutRefGuard(std::move(data));
			if (generation != origGeneration) {
				return;
			}
			if (!acceptingInput()) {
				stopWatcherAndWaitForConsumer();
				return;
			}
			if ((size_t) ret < size) {
				// Drained for now.
				if (releasesUnsharedBlockWhenDrained && !readBuffer.empty()
				 && readBuffer.mbuf_block->refcount == 1)
				{
					readBuffer = mbuf();
				}
				if (edgeReadable && edgeWatching) {
					// Hung up: the end of file is read next turn.
					queueRead();
				}
				return;
			}
		} else if (ret == 0) {
			stopWatching();
			readBuffer = mbuf();
			feedWithoutRefGuard(mbuf());
			return;
		} else {
			int e = errno;
			readBuffer = mbuf();
			if (e != EAGAIN && e != EWOULDBLOCK) {
				stopWatching();
				feedError(e);
			}
			return;
		}
	}
	// The burst ended on a full buffer: an edge-triggered source reports
	// nothing more for the bytes left, so its next read is queued now.
	if (edgeWatching) {
		queueRead();
	}
}

Json::Value
FdSourceChannel::inspectAsJson() const {
	Json::Value doc = Channel::inspectAsJson();
	inspectIoWatcher(watcher, doc);
	doc["io_watcher_active"] = watching();
	return doc;
}

} // namespace ServerKit
