#include <ServerKit/FileBufferedFdSinkChannel.h>
#include <ServerKit/Context.h>
#include <ServerKit/IoWatcher.h>
#include <cerrno>
#include <unistd.h>
#include <ServerKit/Invariants.h>

namespace ServerKit {

FileBufferedFdSinkChannel::FileBufferedFdSinkChannel()
	: errorCallback(nullptr),
	  writeBlockedSince(0)
{
	// A client's output is throttled at the memory threshold by whoever
	// streams into it, so a buffer file that cannot grow only slows it.
	keepDataWhenFileCannotGrow = true;
	Channel::dataCallback = onDataCallback;
	ev_io_init(&watcher, onWritable, -1, EV_WRITE);
	watcher.data = this;
}

FileBufferedFdSinkChannel::~FileBufferedFdSinkChannel() {
	stopIoWatcher(context, watcher);
}

void
FileBufferedFdSinkChannel::reinitialize(int fd) {
	FileBufferedChannel::reinitialize();
	setFd(fd);
}

void
FileBufferedFdSinkChannel::setFd(int fd) {
	SKIT_ASSERT_EQ(watcher.fd, -1);
	io.reset();
	ev_io_init(&watcher, onWritable, fd, EV_WRITE);
	watcher.data = this;
}

void
FileBufferedFdSinkChannel::deinitialize() {
	stopIoWatcher(context, watcher);
	ev_io_set(&watcher, -1, EV_WRITE);
	FileBufferedChannel::deinitialize();
}

void
FileBufferedFdSinkChannel::callOnError(int errcode) {
	if (errorCallback != nullptr) {
		errorCallback(this, errcode);
	}
}

Channel::Result
FileBufferedFdSinkChannel::onDataCallback(Channel *_channel, const MemoryKit::mbuf &buffer,
	int errcode)
{
	FileBufferedFdSinkChannel *channel = static_cast<FileBufferedFdSinkChannel *>(_channel);

	if (buffer.empty()) {
		// End of stream or an error fed by the owner; the socket stays
		// open for the owner to deal with.
		if (errcode != 0) {
			channel->callOnError(errcode);
		}
		return Channel::Result(0, false);
	}

	ssize_t ret;
	do {
		ret = channel->io.writeSome(channel->watcher.fd, buffer.start, buffer.size());
	} while (ret == -1 && errno == EINTR);

	if (ret >= 0) {
		// The underlying channel offers the rest again at once.
		return Channel::Result((int) ret, false);
	} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
		struct ev_loop *loop = channel->context->libev->getLoop();
		channel->writeBlockedSince = ev_now(loop);
		ev_io_start(loop, &channel->watcher);
		return Channel::Result(-1, false);
	} else {
		int e = errno;
		unsigned int origGeneration = channel->Channel::generation;
		channel->feedError(e, __FILE__, __LINE__);
		if (channel->Channel::generation == origGeneration) {
			channel->callOnError(e);
		}
		return Channel::Result(0, true);
	}
}

void
FileBufferedFdSinkChannel::onWritable(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) revents;
	FileBufferedFdSinkChannel *channel = static_cast<FileBufferedFdSinkChannel *>(io->data);
	stopIoWatcher(channel->context, channel->watcher);
	channel->consumed(0, false);
}

} // namespace ServerKit
