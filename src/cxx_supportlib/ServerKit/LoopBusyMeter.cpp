#include <ServerKit/LoopBusyMeter.h>

#include <SystemTools/SystemTime.h>

namespace ServerKit {

LoopBusyMeter::LoopBusyMeter()
	: windowStart(0),
	  waitStart(0),
	  waitedInWindow(0),
	  windowSerial(0),
	  published(0),
	  waitingSince(0),
	  arrivals(0)
	{ }

void
LoopBusyMeter::install(struct ev_loop *loop) {
	ev_set_userdata(loop, this);
	ev_set_loop_release_cb(loop, onRelease, onAcquire);
}

unsigned int
LoopBusyMeter::busyShare(boost::uint64_t nowUsec) const {
	boost::uint64_t since = waitingSince.load(std::memory_order_relaxed);
	if (since != 0 && nowUsec > since && nowUsec - since >= WINDOW_USEC) {
		return 0;
	}
	return published.load(std::memory_order_relaxed);
}

void
LoopBusyMeter::waitBegins(boost::uint64_t nowUsec) {
	finishWindowIfDue(nowUsec);
	waitStart = nowUsec;
	// Never 0, which means "not waiting".
	waitingSince.store(nowUsec | 1, std::memory_order_relaxed);
}

void
LoopBusyMeter::waitEnds(boost::uint64_t nowUsec) {
	waitingSince.store(0, std::memory_order_relaxed);
	if (nowUsec > waitStart) {
		waitedInWindow += nowUsec - waitStart;
	}
	finishWindowIfDue(nowUsec);
}

// A wait that spans windows counts wholly in the one it ends in; the share
// of a window that was mostly waited out is then low, as it should be.
void
LoopBusyMeter::finishWindowIfDue(boost::uint64_t nowUsec) {
	if (windowStart == 0) {
		// The first wait starts the first window.
		windowStart = nowUsec;
		return;
	}
	if (nowUsec < windowStart + WINDOW_USEC) {
		return;
	}
	boost::uint64_t length = nowUsec - windowStart;
	boost::uint64_t waited = waitedInWindow < length ? waitedInWindow : length;
	published.store((unsigned int) ((length - waited) * FULL / length),
		std::memory_order_relaxed);
	arrivals.store(0, std::memory_order_relaxed);
	windowStart = nowUsec;
	waitedInWindow = 0;
	windowSerial++;
}

void
LoopBusyMeter::onRelease(struct ev_loop *loop) noexcept {
	static_cast<LoopBusyMeter *>(ev_userdata(loop))->waitBegins(SystemTime::getMonotonicUsec());
}

void
LoopBusyMeter::onAcquire(struct ev_loop *loop) noexcept {
	static_cast<LoopBusyMeter *>(ev_userdata(loop))->waitEnds(SystemTime::getMonotonicUsec());
}

} // namespace ServerKit
