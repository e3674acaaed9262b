// A channel whose own consumer writes what is fed to it to a non-blocking
// descriptor, pausing the channel while the descriptor cannot take more.
//
// The producer feeds it like any channel and learns from `consumedCallback`
// when the bytes are written; a write error ends the channel with the errno
// as its `errcode`. Nothing is buffered here beyond the fed mbuf. The
// descriptor belongs to the owner. Used only on the context's loop thread.
#ifndef _CORVANE_SERVER_KIT_FD_SINK_CHANNEL_H_
#define _CORVANE_SERVER_KIT_FD_SINK_CHANNEL_H_

#include <ev.h>
#include <ServerKit/Channel.h>
#include <ServerKit/DescriptorIo.h>

namespace ServerKit {

class FdSinkChannel: public Channel {
public:
	ev_io watcher;  // write watcher; fd -1 while unbound; data = this
	DescriptorIo io;

	FdSinkChannel();
	~FdSinkChannel();

	// Binds `fd` (the watcher is prepared, not started).
	void reinitialize(int fd);
	// Stops watching and unbinds the descriptor (which stays open).
	void deinitialize();

	int getFd() const {
		return watcher.fd;
	}

	Json::Value inspectAsJson() const;

private:
	static Result onData(Channel *channel, const MemoryKit::mbuf &buffer, int errcode);
	static void onWritable(struct ev_loop *loop, ev_io *io, int revents);
};

} // namespace ServerKit

#endif
