// What the telemetry collector needs of a request controller: a way onto
// the controller's own event-loop thread and, there, its count of requests
// begun since it started. The core hands the collector one source per
// controller thread, in thread order.
//
// HttpServerCounterSource adapts any ServerKit::HttpServer (and so a
// Core::Controller, which is one) without changing it.
#ifndef _CORVANE_AGENT_CORE_TELEMETRY_COUNTER_SOURCE_H_
#define _CORVANE_AGENT_CORE_TELEMETRY_COUNTER_SOURCE_H_

#include <boost/cstdint.hpp>
#include <boost/function.hpp>
#include <SafeLibev.h>

namespace Core {

class TelemetryCounterSource {
public:
	virtual ~TelemetryCounterSource() { }

	// Queues `callback` to run later on the source's own event-loop thread,
	// never inside this call. Any thread.
	virtual void runLaterOnOwnThread(const boost::function<void ()> &callback) = 0;

	// The number of requests begun since the source started; wraps at
	// 2^64. REQUIRES: on the source's own thread, or its loop no longer runs.
	virtual boost::uint64_t getTotalRequestsBegun() const = 0;
};

// The source for a ServerKit::HttpServer subclass; the server must outlive
// it. REQUIRES: the server's context has its `libev` set.
template<typename Server>
class HttpServerCounterSource: public TelemetryCounterSource {
private:
	Server *server;

public:
	explicit HttpServerCounterSource(Server *_server)
		: server(_server)
		{ }

	void runLaterOnOwnThread(const boost::function<void ()> &callback) override {
		server->ctx->libev->runLater(callback);
	}

	boost::uint64_t getTotalRequestsBegun() const override {
		return server->totalRequestsBegun;
	}
};

} // namespace Core

#endif
