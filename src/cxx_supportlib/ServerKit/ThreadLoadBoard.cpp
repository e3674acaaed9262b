#include <ServerKit/ThreadLoadBoard.h>

#include <SystemTools/SystemTime.h>

namespace ServerKit {

ThreadLoadBoard::ThreadLoadBoard(unsigned int threads)
	: handedOverInWindow(threads, 0)
{
	meters.reserve(threads);
	for (unsigned int i = 0; i < threads; i++) {
		meters.emplace_back(new LoopBusyMeter());
	}
}

unsigned int
ThreadLoadBoard::expectedShare(unsigned int thread, boost::uint64_t nowUsec) const {
	const LoopBusyMeter &m = *meters[thread];
	return m.busyShare(nowUsec) + m.arrivalsSinceLastWindow() * ARRIVAL_SHARE;
}

unsigned int
ThreadLoadBoard::threadForNewConnection() {
	boost::uint64_t now = SystemTime::getMonotonicUsec();
	int chosen = firstOpenThread(-1, now);
	if (chosen == -1) {
		unsigned int least = ~0u;
		for (unsigned int i = 0; i < meters.size(); i++) {
			unsigned int share = expectedShare(i, now);
			if (share < least) {
				least = share;
				chosen = (int) i;
			}
		}
	}
	meters[chosen]->noteArrival();
	return (unsigned int) chosen;
}

int
ThreadLoadBoard::handOverTarget(unsigned int thread) {
	LoopBusyMeter &own = *meters[thread];
	boost::uint64_t window = own.windowsFinished() + 1;
	if (handedOverInWindow[thread] == window) {
		return -1;
	}
	// Not expectedShare: connections it was just given are in its figures
	// only once they have had a window to show their weight. And no clock:
	// a loop that asks is not waiting.
	if (own.busyShare(0) <= HAND_OVER_ABOVE) {
		return -1;
	}
	int target = firstOpenThread((int) thread, SystemTime::getMonotonicUsec());
	if (target != -1) {
		handedOverInWindow[thread] = window;
		meters[target]->noteArrival();
	}
	return target;
}

int
ThreadLoadBoard::firstOpenThread(int except, boost::uint64_t nowUsec) const {
	for (unsigned int i = 0; i < meters.size(); i++) {
		if ((int) i != except && expectedShare(i, nowUsec) < OPEN_BELOW) {
			return (int) i;
		}
	}
	return -1;
}

} // namespace ServerKit
