// Readiness of the server's client connections, edge-triggered.
//
// libev registers every descriptor level-triggered: after each report the
// kernel keeps the connection on its ready list and polls it again at the
// next wait, and a connection reported in one round comes first in the
// next whether or not its next request came early. Under load a request
// that arrived early can so wait behind several that arrived later, and the
// latency's tail grows (at 10 connections the kit's p99 was 1.3-1.5 times
// nginx's, which registers edge-triggered, at the same mean).
//
// The poller keeps its own epoll set in which each descriptor is registered
// once, edge-triggered, for the time its source is bound; libev watches only
// the set's descriptor. A report marks the source readable and, when the
// source is watching, queues its read on the context's readable queue, in
// the order the kernel reported them. As an edge is reported only once, the
// source itself remembers that it may be readable until a read finds it
// drained (FdSourceChannel).
//
// The set costs one more epoll_wait at each wake-up, which only pays when
// there is an order to keep: a source that would be alone in the set
// watches through libev instead, and moves into the set when a second one
// comes; the last one left in the set moves out at its next report. Loop
// thread only.
#ifndef _CORVANE_SERVER_KIT_EDGE_READ_POLLER_H_
#define _CORVANE_SERVER_KIT_EDGE_READ_POLLER_H_

#include <ev.h>
#include <vector>

namespace ServerKit {

// Where a parked registration is: the set's descriptor in the low 32 bits,
// the serial number of its poller above them (a set made after another
// ended may get its descriptor number); -1 for none.
typedef long long EdgeParking;

inline EdgeParking
makeEdgeParking(unsigned int pollerSerial, int setFd) {
	return ((long long) pollerSerial << 32) | (unsigned int) setFd;
}

// The set's descriptor of a parking other than -1.
inline int
edgeParkingSet(EdgeParking parking) {
	return (int) (parking & 0xffffffff);
}

class Context;
class FdSourceChannel;

class EdgeReadPoller {
public:
	explicit EdgeReadPoller(Context *context);
	~EdgeReadPoller();

	EdgeReadPoller(const EdgeReadPoller &) = delete;
	EdgeReadPoller &operator=(const EdgeReadPoller &) = delete;

	// Makes the epoll set (with the context, so that the descriptor is
	// there from the start rather than appearing with the first client).
	// A failure is logged: sources then watch through libev.
	void initialize();
	// Registers `fd` for `source`. False when the source is to watch
	// through libev as any other: it would be the only one (it is then
	// moved into the set, by `joinEdgePoller`, when another comes), or
	// there is no set, or the kernel refused the descriptor.
	bool add(int fd, FdSourceChannel *source);
	// Registers `fd` for `source` whatever else is registered.
	bool insert(int fd, FdSourceChannel *source);
	// Takes `source`'s `fd` out of the set. When the descriptor was closed
	// first, the kernel has dropped it, and its number may be another's
	// registration now: that one is left alone.
	void remove(int fd, FdSourceChannel *source);
	// Leaves `source`'s `fd` registered with no source to report to, for
	// the next source of the same open file to take over (`adopt`): a
	// kept-alive connection going back to the idle stack. Reports for it
	// meanwhile are kept for that source. The parking's token (EdgeParking),
	// to hand to it; -1 when `source` was not registered.
	EdgeParking park(int fd, FdSourceChannel *source);
	// Registers `fd` for `source`, as `insert`, where `parkedIn` is the
	// token of the parking of the descriptor's last source (this loop's or
	// another's), or -1. This loop's: the registration is taken over without
	// a system call, and the source is given the reports that came while it
	// was parked. Another's: taken out of that set first, which that loop no
	// longer uses, so that it is not woken for this loop's bytes.
	bool adopt(int fd, FdSourceChannel *source, EdgeParking parkedIn);
	// `source`, unbound or destroyed, is to move into the set no more.
	void forget(FdSourceChannel *source) {
		if (alone == source) {
			alone = nullptr;
		}
	}

private:
	// Most reports taken from the kernel per wait; more stay ready there
	// and libev reports the set again.
	static const int MAX_EVENTS = 256;

	Context *context;
	int epollFd;
	// Unique among the process's pollers (see EdgeParking).
	unsigned int serial;
	ev_io watcher;
	// Descriptors in the set of the sources that take part in the rule
	// above (not those that read on edges always).
	unsigned int registered;
	// The source registered under each descriptor number (the kernel's
	// reports carry the number): null for none, or a parked registration.
	std::vector<FdSourceChannel *> owners;
	// Under each parked descriptor's number, the events reported for it
	// since it was parked (parallel to `owners`).
	std::vector<unsigned int> parkedEvents;
	FdSourceChannel *alone;   // the one source that watches through libev

	// Records `source` as `fd`'s and counts it.
	void own(int fd, FdSourceChannel *source);
	EdgeParking parking() const {
		return makeEdgeParking(serial, epollFd);
	}
	// Null for a parked registration, and for one whose descriptor was
	// closed before its source let go of it (reported once more).
	FdSourceChannel *ownerOf(int fd) const {
		return (size_t) fd < owners.size() ? owners[fd] : nullptr;
	}

	static void onReady(struct ev_loop *loop, ev_io *io, int revents);
};

} // namespace ServerKit

#endif
