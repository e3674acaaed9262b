// A channel that reads a non-blocking descriptor and feeds what it reads
// into itself, so its consumer (the data callback) receives the bytes.
//
// Reading follows the consumer's pace: the read watcher runs only while the
// channel is idle, and at most one fed buffer is in flight. Reads go straight
// into mbuf blocks of the context's pool; one block serves several short
// reads. The descriptor belongs to the owner, who also sets `dataCallback`,
// `hooks` and the context; `consumedCallback` is the channel's own.
// Used only on the context's loop thread.
#ifndef _CORVANE_SERVER_KIT_FD_SOURCE_CHANNEL_H_
#define _CORVANE_SERVER_KIT_FD_SOURCE_CHANNEL_H_

#include <boost/cstdint.hpp>
#include <ev.h>
#include <ServerKit/Channel.h>
#include <ServerKit/DescriptorIo.h>
#include <ServerKit/EdgeReadPoller.h>

namespace ServerKit {

class FdSourceChannel: public Channel {
public:
	ev_io watcher;                // fd -1 while unbound; data = this
	MemoryKit::mbuf readBuffer;   // the unfilled rest of the current block
	DescriptorIo io;
	boost::uint32_t burstReadCount;  // most read() calls per readable event
	// After a read that drained the descriptor, give the block back to the
	// pool when no fed buffer refers to it any more, instead of keeping its
	// rest for the next read. For owners of many mostly idle descriptors
	// (server clients): an idle connection then holds no block, and the
	// next read anywhere reuses a recently used one. Off by default.
	bool releasesUnsharedBlockWhenDrained;
	// Readable events are queued on the context and read in the order the
	// kernel reported them (ReadableSourceQueue.h), rather than in libev's
	// reverse order. Off by default.
	bool readsInReportOrder;
	// Readiness comes from the context's edge-triggered poller
	// (EdgeReadPoller.h) instead of libev; implies `readsInReportOrder`.
	// Set before `reinitialize`. Off by default.
	bool readsOnEdges;
	// With `readsOnEdges`: from the poller even when alone. For descriptors
	// that another thread's loop may watch next: the poller's set holds a
	// descriptor for exactly the time its source is bound, where libev
	// takes a stopped watcher's descriptor out of the kernel's set only
	// when the kernel next reports it, waking this loop for the other's
	// bytes. Off by default.
	bool readsOnEdgesAlways;
	// With `readsOnEdgesAlways`: the next `reinitialize` does not take the
	// descriptor for readable until the poller reports it, where a source
	// otherwise reads once at once, for bytes that came before its
	// registration. For a descriptor whose peer sends nothing before it is
	// asked (an application connection bound before its request goes
	// out): that read would only find nothing. Nothing is missed: a new
	// registration is reported what is ready at once, and a registration
	// taken over from this loop's parking brings what was reported while
	// parked, and what was not reaped yet is reported to the new source.
	// Cleared by `reinitialize`.
	bool awaitsFirstEdge;
	// What handling a read touches first, for the queue to prefetch while
	// it reads the sources queued before this one: with many connections
	// those first touches miss the cache, and each would otherwise wait
	// for memory in turn. The owner object around this channel (bytes
	// before and after its address), and through `prefetchReferred`, given
	// the owner's address and a depth, what the owner refers to (depth 1,
	// once the owner is in the cache) and what that refers to in turn
	// (depth 2, once the first is). None by default.
	boost::uint16_t prefetchBefore;
	boost::uint16_t prefetchAfter;
	void (*prefetchReferred)(const void *owner, unsigned int depth);
	// Links in the context's queue while a read waits there.
	FdSourceChannel *nextQueued;
	FdSourceChannel **prevQueuedLink;

	FdSourceChannel();
	~FdSourceChannel();

	// Binds `fd` (the watcher is prepared, not started). `parkedIn`: what
	// parkEdgeRegistration() returned to the descriptor's last source, or
	// -1; only for a source on edges always.
	void reinitialize(int fd, EdgeParking parkedIn = -1);
	// The same for a descriptor that has been the same open file since this
	// loop last watched it (a kept-alive connection): libev need not
	// register it with the kernel again, so that a connection handed from
	// one request to the next within one loop iteration stays armed
	// without an epoll_ctl (which would fail with EEXIST). Never for a
	// descriptor that may have been closed and its number reused since.
	void reinitializeOnWatchedDescriptor(int fd, EdgeParking parkedIn = -1);
	// Starts watching and reads at once. The caller holds a reference on
	// the owner.
	void startReading();
	// Starts watching; the first read happens when the descriptor is
	// readable. Only while `acceptingInput()`.
	void startReadingInNextTick();
	// Stops watching and unbinds the descriptor (which stays open).
	void deinitialize();
	// Stops watching, and leaves the descriptor registered in the edge
	// poller's set with no source (EdgeReadPoller::park): for a descriptor
	// that nothing more is to be read from here, whose next source (this
	// loop's or another's, perhaps at once, while this source's data
	// callback still runs) takes the registration over. The parking's
	// token, to give that source (`reinitialize`), or -1 when this source
	// watched through libev.
	EdgeParking parkEdgeRegistration();
	// Ends the input with `errcode` as a failed read would: the consumer
	// receives the error and nothing more is read. Only while
	// `acceptingInput()`.
	void endWithError(int errcode);

	int getFd() const {
		return watcher.fd;
	}

	Json::Value inspectAsJson() const;

	// The edge-triggered poller's report (epoll's event bits): the
	// descriptor may be readable.
	void onEdge(boost::uint32_t events);
	// The poller's call when another source comes while this one watches
	// through libev alone: readiness comes from the poller from now on
	// (unless it refuses the descriptor), without a byte lost or read twice.
	void joinEdgePoller();
	// The poller's call when it has taken out the last source left in its
	// set: readiness comes from libev again.
	void leftEdgePoller();
	// Whether readiness comes from the edge-triggered poller now (it may
	// have refused the descriptor, or the source is the only one).
	bool watchesEdges() const {
		return edgeRegistered;
	}

	// The context queue's prepare callback: reads every queued source.
	static void onQueuedReadsDue(struct ev_loop *loop, ev_prepare *prepare, int revents);

private:
	static void onReadable(struct ev_loop *loop, ev_io *io, int revents);
	void queueRead();
	void unqueueRead();
	// The prefetches above, for the source to be read after this one.
	const char *owner() const {
		return reinterpret_cast<const char *>(this) - prefetchBefore;
	}
	void prefetchOwner() const;
	void prefetchReferredByOwner(unsigned int depth) const;
	static void prefetchFirst(const FdSourceChannel *first);
	static void prefetchAhead(const FdSourceChannel *next);
	// Stops the watcher, and with it a read still waiting in the queue.
	void stopWatching();
	static void onChannelConsumed(Channel *channel, unsigned int size);
	void readAndFeed();
	void stopWatcherAndWaitForConsumer();
	// Starts the libev watcher, or with the edge poller queues a read when
	// the descriptor may hold unread bytes.
	void startWatching();
	bool watching() const;
	// Takes the descriptor out of the edge poller's set, if it is there,
	// or out of its reach.
	void leaveEdgePoller();

	// With the edge poller: registered there; its reports wanted; unread
	// bytes possible (an edge was reported, or the last read filled its
	// buffer, since a read last found the descriptor drained).
	bool edgeRegistered;
	bool edgeWatching;
	bool edgeReadable;
	// The peer has closed or the connection failed: reads return end of
	// file or the error from now on, with no edge to announce them, so a
	// short read does not mean drained.
	bool edgeHungUp;
};

} // namespace ServerKit

#endif
