/*
 * Writes fed buffers straight to a descriptor and waits for writability only when a write falls
 * short. onData then starts the watcher and stops the channel; onWritable undoes both, so that the
 * remainder is fed again.
 */
#include <ServerKit/FdSinkChannel.h>
#include <ServerKit/Context.h>
#include <ServerKit/IoWatcher.h>
#include <cerrno>
#include <unistd.h>

namespace ServerKit {

FdSinkChannel::FdSinkChannel() {
	dataCallback = onData;
	ev_io_init(&watcher, onWritable, -1, EV_WRITE);
	watcher.data = this;
}

FdSinkChannel::~FdSinkChannel() {
	stopIoWatcher(context, watcher);
}

void
FdSinkChannel::reinitialize(int fd) {
	Channel::reinitialize();
	io.reset();
	ev_io_set(&watcher, fd, EV_WRITE);
}

void
FdSinkChannel::deinitialize() {
	stopIoWatcher(context, watcher);
	ev_io_set(&watcher, -1, EV_WRITE);
	Channel::deinitialize();
}

Channel::Result
FdSinkChannel::onData(Channel *channel, const MemoryKit::mbuf &buffer, int errcode) {
	FdSinkChannel *self = static_cast<FdSinkChannel *>(channel);
	// No bytes means the input ended, or failed when errcode is not 0.
	if (buffer.empty()) {
		return Result(0, errcode == 0);
	}

	ssize_t ret;
	do {
		ret = self->io.writeSome(self->watcher.fd, buffer.start, buffer.size());
	} while (ret == -1 && errno == EINTR);

	// If 600 of 1000 bytes are taken, 600 are reported consumed and 400 wait. errno is meaningful
	// only when ret is -1, so ret is tested first.
	if (ret == (ssize_t) buffer.size()) {
		return Result((int) ret, false);
	} else if (ret >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
		// The rest waits in the channel until the descriptor is writable.
		ev_io_start(self->context->libev->getLoop(), &self->watcher);
		self->stop();
		return Result(ret >= 0 ? (int) ret : 0, false);
	} else {
		self->feedError(errno);
		return Result(0, false);
	}
}

void
FdSinkChannel::onWritable(struct ev_loop *loop, ev_io *io, int revents) {
	(void) loop;
	(void) revents;
	FdSinkChannel *self = static_cast<FdSinkChannel *>(io->data);
	// Must precede start(): an onData run from there may need the watcher active again.
	stopIoWatcher(self->context, self->watcher);
	self->start();
}

Json::Value
FdSinkChannel::inspectAsJson() const {
	Json::Value doc = Channel::inspectAsJson();
	inspectIoWatcher(watcher, doc);
	return doc;
}

} // namespace ServerKit
