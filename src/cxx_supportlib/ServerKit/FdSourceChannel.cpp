#include <ServerKit/FdSourceChannel.h>
#include <ServerKit/Context.h>
#include <ServerKit/IoWatcher.h>
#include <cassert>
#include <cerrno>
#include <unistd.h>

namespace ServerKit {

using MemoryKit::mbuf;

FdSourceChannel::FdSourceChannel()
	: burstReadCount(1),
	  releasesUnsharedBlockWhenDrained(false),
	  readsInReportOrder(false),
	  nextQueued(nullptr),
	  prevQueuedLink(nullptr)
{
	ev_io_init(&watcher, onReadable, -1, EV_READ);
	watcher.data = this;
}

FdSourceChannel::~FdSourceChannel() {
	stopWatching();
}

void
FdSourceChannel::reinitialize(int fd) {
	Channel::reinitialize();
	io.reset();
	ev_io_set(&watcher, fd, EV_READ);
}

void
FdSourceChannel::reinitializeOnWatchedDescriptor(int fd) {
	reinitialize(fd);
	// ev_io_set marks the descriptor as possibly new, which makes libev
	// re-register it even when the watched events have not changed.
	watcher.events &= ~EV__IOFDSET;
}

void
FdSourceChannel::startReading() {
	startReadingInNextTick();
	readAndFeed();
}

void
FdSourceChannel::startReadingInNextTick() {
	assert(Channel::acceptingInput());
	ev_io_start(context->libev->getLoop(), &watcher);
}

void
FdSourceChannel::deinitialize() {
	readBuffer = mbuf();
	stopWatching();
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
	: first(nullptr)
{
	ev_prepare_init(&watcher, FdSourceChannel::onQueuedReadsDue);
	watcher.data = this;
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
	if (queue.first == nullptr && ev_is_active(&queue.watcher)) {
		ev_prepare_stop(context->libev->getLoop(), &queue.watcher);
	}
}

void
FdSourceChannel::stopWatching() {
	if (context != nullptr) {
		unqueueRead();
	}
	stopIoWatcher(context, watcher);
}

void
FdSourceChannel::onQueuedReadsDue(struct ev_loop *loop, ev_prepare *prepare, int revents) {
	(void) loop;
	(void) revents;
	ReadableSourceQueue *queue = static_cast<ReadableSourceQueue *>(prepare->data);
	// A read may end other sources, which then leave the queue themselves.
	while (queue->first != nullptr) {
		FdSourceChannel *self = queue->first;
		self->unqueueRead();
		RefGuard guard(self->hooks, self, __FILE__, __LINE__);
		self->readAndFeed();
	}
}

void
FdSourceChannel::onChannelConsumed(Channel *channel, unsigned int size) {
	(void) size;
	FdSourceChannel *self = static_cast<FdSourceChannel *>(channel);
	self->consumedCallback = nullptr;
	if (self->acceptingInput()) {
		ev_io_start(self->context->libev->getLoop(), &self->watcher);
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
}

Json::Value
FdSourceChannel::inspectAsJson() const {
	Json::Value doc = Channel::inspectAsJson();
	inspectIoWatcher(watcher, doc);
	return doc;
}

} // namespace ServerKit
