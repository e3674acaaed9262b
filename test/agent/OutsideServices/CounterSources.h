// Counter sources for the telemetry collector's tests: counters that the
// test sets, read on a real background event loop as a controller's would be.
#ifndef _CORVANE_TEST_OUTSIDE_SERVICES_COUNTER_SOURCES_H_
#define _CORVANE_TEST_OUTSIDE_SERVICES_COUNTER_SOURCES_H_

#include <atomic>
#include <memory>
#include <vector>
#include <BackgroundEventLoop.h>
#include <Core/Telemetry/TelemetryCounterSource.h>

namespace OutsideServicesTest {

class LoopCounterSource: public Core::TelemetryCounterSource {
public:
	std::atomic<boost::uint64_t> count;
	// Reads that have run on the loop.
	std::atomic<unsigned int> reads;

	explicit LoopCounterSource(BackgroundEventLoop &_loop)
		: count(0),
		  reads(0),
		  loop(_loop)
		{ }

	void runLaterOnOwnThread(const boost::function<void ()> &callback) override {
		loop.safe->runLater(callback);
	}

	boost::uint64_t getTotalRequestsBegun() const override {
		const_cast<LoopCounterSource *>(this)->reads++;
		return count;
	}

private:
	BackgroundEventLoop &loop;
};

} // namespace OutsideServicesTest

#endif
