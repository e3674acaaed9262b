// Closing a client connection whose input was not read to its end, the way
// a careful HTTP server does after an early answer (a response complete
// while request body bytes are still coming). A plain close() with unread
// input makes the kernel answer with a reset, which may destroy the response
// before the client has read it, and a proxy in front then reports a bad
// gateway. Instead the write side is shut down (the client sees the end of
// the response), and what the client still sends is read and dropped until
// it closes, for at most LINGERING_CLOSE_SECONDS and LINGERING_CLOSE_MAX_BYTES;
// then the descriptor is closed.
//
// One LingeringCloser per server, used only on its loop thread. It owns the
// descriptors handed to it; closeAll() (the server's end of shutdown) and
// the destructor close those still lingering, while the loop still exists.
#ifndef _CORVANE_SERVER_KIT_LINGERING_CLOSE_H_
#define _CORVANE_SERVER_KIT_LINGERING_CLOSE_H_

#include <sys/queue.h>
#include <boost/cstdint.hpp>
#include <ev.h>

namespace ServerKit {

const double LINGERING_CLOSE_SECONDS = 5;
const boost::uint64_t LINGERING_CLOSE_MAX_BYTES = 64 * 1024 * 1024;

class LingeringCloser {
public:
	struct Entry;

	LingeringCloser();
	~LingeringCloser();
	LingeringCloser(const LingeringCloser &) = delete;
	LingeringCloser &operator=(const LingeringCloser &) = delete;

	// Takes `fd` over: shuts its write side down and drains it on `loop`.
	// A descriptor whose input has already ended is closed at once.
	void close(struct ev_loop *loop, int fd);

	void closeAll();

	unsigned int count() const {
		return entryCount;
	}

private:
	TAILQ_HEAD(EntryList, Entry) entries;
	unsigned int entryCount;

	static void onReadable(struct ev_loop *loop, ev_io *io, int revents);
	static void onTimeout(struct ev_loop *loop, ev_timer *timer, int revents);
	// True when the input has ended (or failed, or passed the byte bound).
	static bool drain(Entry *entry);
	void finish(Entry *entry);
};

} // namespace ServerKit

#endif
