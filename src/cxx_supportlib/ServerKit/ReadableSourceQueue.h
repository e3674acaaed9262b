// The descriptor sources of one context whose readiness the loop reported,
// waiting to be read in the order the kernel reported them.
//
// libev runs the callbacks of one poll last-reported-first. Under load one
// poll reports hundreds of connections, and the one that has waited longest
// would be served last, every time: latencies spread to twice the turn of
// the loop. Sources that opt in (FdSourceChannel::readsInReportOrder) are
// queued here by their callback instead and read, oldest report first, by a
// prepare watcher, which runs after every callback of the poll and before
// the loop polls again. Loop thread only.
#ifndef _CORVANE_SERVER_KIT_READABLE_SOURCE_QUEUE_H_
#define _CORVANE_SERVER_KIT_READABLE_SOURCE_QUEUE_H_

#include <ev.h>

namespace ServerKit {

class FdSourceChannel;

// From this many queued sources on, their owners' memory is prefetched as
// they are read (FdSourceChannel::prefetchBefore). Below it, the state of
// the clients read in one turn stays in the cache beside the kernel's, and
// prefetching costs more than it saves: measured with one loop serving
// hello responses, at about 100 queued clients it took 4-6% more user time,
// at about 400 it saved 11-18%.
const unsigned int READ_QUEUE_PREFETCH_MIN = 256;

struct ReadableSourceQueue {
	// Linked through the channels' own links; the watcher runs only while
	// the queue holds a source.
	FdSourceChannel *first;
	unsigned int count;
	ev_prepare watcher;
	// Active while sources were queued during the prepare callback itself:
	// it keeps the loop from blocking in its poll before they are read.
	ev_idle moreQueued;

	ReadableSourceQueue();

	static void onMoreQueued(struct ev_loop *loop, ev_idle *idle, int revents);
};

} // namespace ServerKit

#endif
