// The output channel of a client: a file-buffered channel whose built-in
// consumer writes the data to the client's socket with non-blocking writes.
//
// Data fed to it never blocks the server: it waits in memory or in the
// buffer file while the socket is full. A failed write (or an error fed by
// the owner) is reported once through `errorCallback`, after which the
// channel accepts nothing more. The descriptor belongs to the owner, which
// sets the context, hooks and error callback once and binds each socket with
// `reinitialize(fd)`. Used only on the context's loop thread.
#ifndef _CORVANE_SERVER_KIT_FILE_BUFFERED_FD_SINK_CHANNEL_H_
#define _CORVANE_SERVER_KIT_FILE_BUFFERED_FD_SINK_CHANNEL_H_

#include <ev.h>
#include <ServerKit/FileBufferedChannel.h>
#include <ServerKit/DescriptorIo.h>

namespace ServerKit {

class FileBufferedFdSinkChannel: public FileBufferedChannel {
public:
	typedef void (*ErrorCallback)(FileBufferedFdSinkChannel *channel, int errcode);

	ev_io watcher;  // write watcher; fd -1 while unbound; data = this
	DescriptorIo io;
	ErrorCallback errorCallback;
	// The loop time of the write that found the socket full; while
	// `watcher` is active, nothing has been written since.
	double writeBlockedSince;

	FileBufferedFdSinkChannel();
	~FileBufferedFdSinkChannel();

	void reinitialize(int fd);
	// Binds the (unbound) channel to `fd`.
	void setFd(int fd);
	// Stops watching and unbinds the descriptor (which stays open).
	void deinitialize();

	int getFd() const {
		return watcher.fd;
	}

	// Waiting for the client to take data off its socket.
	bool waitingForWritable() const {
		return ev_is_active(&watcher);
	}

private:
	static Channel::Result onDataCallback(Channel *channel, const MemoryKit::mbuf &buffer,
		int errcode);
	static void onWritable(struct ev_loop *loop, ev_io *io, int revents);
	void callOnError(int errcode);
};

} // namespace ServerKit

#endif
