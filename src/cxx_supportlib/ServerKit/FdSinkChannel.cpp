#include <ServerKit/FdSinkChannel.h>
#include <ServerKit/Context.h>
#include <cerrno>
#include <unistd.h>

namespace ServerKit {

FdSinkChannel::FdSinkChannel() {
	dataCallback = onData;
	ev_io_init(&watcher, onWritable, -1, EV_WRITE);
	watcher.data = this;
}

FdSinkChannel::~FdSinkChannel() {
	if (context != nullptr) {
		stopWatcher();
	}
}

void
FdSinkChannel::reinitialize(int fd) {
	Channel::reinitialize();
	ev_io_set(&watcher, fd, EV_WRITE);
}

void
FdSinkChannel::deinitialize() {
	if (context != nullptr) {
		stopWatcher();
	}
	ev_io_set(&watcher, -1, EV_WRITE);
	Channel::deinitialize();
}

void
FdSinkChannel::stopWatcher() {
	if (ev_is_active(&watcher)) {
		ev_io_stop(context->libev->getLoop(), &watcher);
	}
}

Channel::Result
FdSinkChannel::onData(Channel *channel, const MemoryKit::mbuf &buffer, int errcode) {
	FdSinkChannel *self = static_cast<FdSinkChannel *>(channel);
	if (buffer.empty()) {
		return Result(0, errcode == 0);
	}

	ssize_t ret;
	do {
		ret = ::write(self->watcher.fd, buffer.start, buffer.size());
	} while (ret == -1 && errno == EINTR);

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
	self->stopWatcher();
	self->start();
}

Json::Value
FdSinkChannel::inspectAsJson() const {
	Json::Value doc = Channel::inspectAsJson();
	doc["initialized"] = watcher.fd != -1;
	doc["io_watcher_active"] = (bool) ev_is_active(&watcher);
	return doc;
}

} // namespace ServerKit
