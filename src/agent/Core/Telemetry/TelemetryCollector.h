// Core::TelemetryCollector: reports, every few hours, how many requests the
// core's controllers have begun since the last report the maker's telemetry
// service accepted, anonymously, over HTTPS; obeys the back-off the service
// asks for and makes one final report at shutdown. Nothing but the request
// count, the time span, the version and the edition is sent.
//
// Owned by the core, which fills `controllers` (one counter source per
// controller thread, in thread order; see Core/Telemetry/TelemetryCounterSource.h),
// then calls initialize() and start() on its main thread; at shutdown it
// calls stop() (from any thread) and then runOneCycle(true) once on the main
// thread, after the event loops have stopped. Live configuration changes
// arrive through prepareConfigChange() / commitConfigChange() from any
// thread. The reports run on the thread "Telemetry collector"; the store and
// its realisation are guarded by one mutex (GuardedConfig), never held
// during a report.
#ifndef _CORVANE_AGENT_CORE_TELEMETRY_COLLECTOR_H_
#define _CORVANE_AGENT_CORE_TELEMETRY_COLLECTOR_H_

#include <memory>
#include <string>
#include <vector>
#include <boost/cstdint.hpp>
#include <boost/thread/mutex.hpp>
#include <curl/curl.h>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <Utils/CurlProxy.h>
#include <qel/thread.h>
#include <Core/Telemetry/TelemetryCollectorSchema.h>
#include <Core/Telemetry/TelemetryCounterSource.h>
#include <Shared/GuardedConfig.h>

namespace Core {

class TelemetryCollector {
public:
	typedef TelemetryCollectorSchema Schema;

	// One reading of every controller's counter, in controller order, and
	// the monotonic time (microseconds, one-second granularity) of it.
	struct TelemetryData {
		std::vector<boost::uint64_t> requestsHandled;
		boost::uint64_t timestamp;
		// The same moment in seconds since the epoch, converted once when
		// it is read: a later conversion reads the clocks again and may
		// round to the next second, so that a report would not begin
		// where the accepted one ended.
		boost::uint64_t epochSeconds;

		TelemetryData()
			: timestamp(0),
			  epochSeconds(0)
			{ }
	};

	// What one report needs of a store, derived when the store is built and
	// swapped with it.
	struct ConfigRealization {
		CurlProxyInfo proxyInfo;
		std::string url;
		std::string caCertificatePath;   // empty: the library's CA bundle

		// REQUIRES: `store` passed the schema's validators.
		explicit ConfigRealization(const ConfigKit::Store &store);
		void swap(ConfigRealization &other) noexcept;
	};

	// Copies taken under the mutex at the start of a report.
	typedef GuardedConfig<ConfigRealization>::Snapshot SessionState;
	// A prepared live change: the new store and realisation (the old ones
	// after the commit). Both empty at first; owned by the caller.
	typedef GuardedConfig<ConfigRealization>::ChangeRequest ConfigChangeRequest;

	static const unsigned int THREAD_STACK_SIZE = 524288;
	static const size_t ERROR_BUFFER_SIZE = 256;

	// Set by the core before initialize() and never changed afterwards;
	// not owned, and each must outlive the collector.
	std::vector<TelemetryCounterSource *> controllers;

	// Throws ArgumentException when `initialConfig` (in the outer names of
	// `translator`) is not valid.
	TelemetryCollector(const Schema &schema, const Json::Value &initialConfig,
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
	// Calls stop().
	virtual ~TelemetryCollector();

	TelemetryCollector(const TelemetryCollector &) = delete;
	TelemetryCollector &operator=(const TelemetryCollector &) = delete;

	// Takes the first baseline: a zero counter per controller, now. Throws
	// RuntimeException "controllers must be initialized" without any.
	void initialize();
	// Starts the thread; the first report comes after "first_interval"
	// plus jitter. REQUIRES: initialize() ran; called once.
	void start();
	// Interrupts the thread (in its sleep, its wait for the controllers or
	// a report in progress) and joins it. Idempotent; any thread.
	// Subclasses that replace virtual operations call it in their own
	// destructor, before their members go.
	void stop();

	// One report. The final run reads the counters directly (REQUIRES: the
	// controllers' loops no longer run) and uses "final_run_timeout".
	// Returns the back-off in seconds that the service asked for, else 0.
	unsigned int runOneCycle(bool isFinalRun);

	// Builds, under the mutex, the store with `updates` applied and (when
	// there are no errors) its realisation; returns whether `errors` is
	// still empty. Changes nothing in use.
	bool prepareConfigChange(const Json::Value &updates,
		std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &req);
	// Swaps in the prepared store and realisation. REQUIRES: the prepare
	// of `req` succeeded.
	void commitConfigChange(ConfigChangeRequest &req) noexcept;

	// The store's inspection (secrets filtered), under the mutex.
	Json::Value inspectConfig() const;
	// The data of the last report the service accepted (the baseline).
	TelemetryData getLastAcceptedData() const;

protected:
	// Reads every controller's counter: on each controller's own loop
	// thread, waiting (interruptibly) for all answers; in the final run
	// directly. Then takes the time.
	virtual TelemetryData collectTelemetryData(bool isFinalRun) const;
	// Performs the prepared request and reads the status. Logs and returns
	// the library's code on failure.
	virtual CURLcode performCurlAction(CURL *curl, const char *errorBuffer,
		const std::string &requestBody, std::string &responseBody, long &responseCode);

private:
	struct Transfer;

	GuardedConfig<ConfigRealization> config;
	// Written by the running cycle only; the mutex is for other readers.
	mutable boost::mutex dataSyncher;
	TelemetryData lastAcceptedData;
	std::unique_ptr<qel::thread> collectorThread;

	void threadMain();
	unsigned int runScheduledCycle();
	void sleepUntilNextCycle(unsigned int seconds);
	unsigned int getIntervalWithJitter(const char *intervalKey) const;
	void warnIfServerNotVerified() const;

	std::string buildRequestBody(const TelemetryData &current) const;
	bool prepareTransfer(Transfer &transfer, const SessionState &state, bool isFinalRun);
	unsigned int handleResponse(const TelemetryData &collected, long responseCode,
		const std::string &responseBody);
};

} // namespace Core

#endif
