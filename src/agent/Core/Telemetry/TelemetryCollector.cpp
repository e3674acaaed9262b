/*
 * Turns the controllers' request counters into periodic reports. The thread sleeps, takes a
 * configuration snapshot, gathers one reading per controller, and posts the difference from the
 * last accepted reading as JSON through libcurl. Only a reply that confirms processing moves that
 * baseline, so whatever a failed report covered is included in the next one. The reply can also
 * set the length of the next sleep. The final run takes the same path but reads the counters
 * directly and has its own time limit.
 */
#include <Core/Telemetry/TelemetryCollector.h>
#include <Core/Telemetry/TelemetryResponse.h>
#include <Shared/OutsideServiceProxy.h>
#include <Shared/OutsideServiceRequest.h>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <Constants.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <qel/condition_variable.h>
#include <qel/syscalls.h>

namespace Core {

using std::string;
namespace Keys = TelemetryCollectorKeys;


static boost::uint64_t
monotonicNow() {
	return SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_1SEC>();
}

// Whole seconds since the epoch of a monotonic time.
static boost::uint64_t
monotonicToEpochSeconds(boost::uint64_t monotonicUsec) {
	boost::int64_t wallUsec = SystemTime::getUsec();
	boost::int64_t monoUsec = monotonicNow();
	// Shifts the wall clock by the distance between the two monotonic times: at wall time 1000 s
	// and monotonic 160 s, a reading of 100 s becomes 940. The fraction is cut off.
	return (boost::uint64_t) (wallUsec + (boost::int64_t) monotonicUsec - monoUsec) / 1000000;
}


/***** Configuration *****/

TelemetryCollector::ConfigRealization::ConfigRealization(const ConfigKit::Store &store)
	: proxyInfo(OutsideServices::proxyInfoFromStore(store)),
	  url(store[Keys::URL].asString()),
	  caCertificatePath(store[Keys::CA_CERTIFICATE_PATH].isNull()
		? string() : store[Keys::CA_CERTIFICATE_PATH].asString())
	{ }

void
TelemetryCollector::ConfigRealization::swap(ConfigRealization &other) noexcept {
	proxyInfo.swap(other.proxyInfo);
	url.swap(other.url);
	caCertificatePath.swap(other.caCertificatePath);
}

TelemetryCollector::TelemetryCollector(const Schema &schema,
	const Json::Value &initialConfig, const ConfigKit::Translator &translator)
	: config(schema, initialConfig, translator)
	{ }

TelemetryCollector::~TelemetryCollector() {
	stop();
}

void
TelemetryCollector::initialize() {
	if (controllers.empty()) {
		throw RuntimeException("controllers must be initialized");
	}
	// The zeros make the first report count everything the controllers have counted so far, and
	// fix the vector size that later readings must match.
	lastAcceptedData.requestsHandled.assign(controllers.size(), 0);
	lastAcceptedData.timestamp = monotonicNow();
	lastAcceptedData.epochSeconds = monotonicToEpochSeconds(lastAcceptedData.timestamp);
}

void
TelemetryCollector::start() {
	// Non-empty proves that initialize() ran, as it refuses an empty controller list.
	assert(!lastAcceptedData.requestsHandled.empty());
	warnIfServerNotVerified();
	collectorThread.reset(new qel::thread(
		boost::bind(&TelemetryCollector::threadMain, this),
		"Telemetry collector", THREAD_STACK_SIZE));
}

void
TelemetryCollector::stop() {
	if (collectorThread != nullptr) {
		collectorThread->interrupt_and_join(true);
		// Clearing the pointer makes a second call do nothing, such as the destructor's after an
		// explicit stop().
		collectorThread.reset();
	}
}

bool
TelemetryCollector::prepareConfigChange(const Json::Value &updates,
	std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &req)
{
	return config.prepare(updates, errors, req);
}

void
TelemetryCollector::commitConfigChange(ConfigChangeRequest &req) noexcept {
	config.commit(req);
	// Follows the commit so that it judges the new settings, not the replaced ones.
	warnIfServerNotVerified();
}

Json::Value
TelemetryCollector::inspectConfig() const {
	return config.inspect();
}

TelemetryCollector::TelemetryData
TelemetryCollector::getLastAcceptedData() const {
	// Held while the vector is copied, because handleResponse may be replacing it on the collector
	// thread.
	boost::lock_guard<boost::mutex> l(dataSyncher);
	return lastAcceptedData;
}

void
TelemetryCollector::warnIfServerNotVerified() const {
	std::unique_ptr<SessionState> state = config.snapshot();
	if (!state->config[Keys::VERIFY_SERVER].asBool()) {
		P_WARN("Anonymous telemetry: the telemetry server's certificate and host name"
			" are not verified (verify_server is off), so the connection to "
			<< state->configRlz.url << " is not secure");
	}
}


/***** The thread *****/

// "interval" (or "first_interval") plus a random jitter below
// "interval_jitter", read under the mutex.
unsigned int
TelemetryCollector::getIntervalWithJitter(const char *intervalKey) const {
	std::unique_ptr<SessionState> state = config.snapshot();
	unsigned int interval = state->config[intervalKey].asUInt();
	unsigned int jitter = state->config[Keys::INTERVAL_JITTER].asUInt();
	// Zero is handled apart because a modulo by zero is undefined. An interval of 21600 with a
	// jitter of 7200 gives 21600 to 28799 seconds.
	return interval + (jitter == 0 ? 0 : (unsigned int) rand() % jitter);
}

void
TelemetryCollector::sleepUntilNextCycle(unsigned int seconds) {
	P_DEBUG("Next anonymous telemetry collection in "
		<< distanceOfTimeInWords(SystemTime::get() + seconds));
	qel::syscalls::sleep(seconds);
}

void
TelemetryCollector::threadMain() {
	try {
		// The length of a sleep is fixed when it begins, so a changed interval takes effect only
		// from the following sleep.
		sleepUntilNextCycle(getIntervalWithJitter(Keys::FIRST_INTERVAL));
		while (!qel::this_thread::interruption_requested()) {
			unsigned int backoff = runScheduledCycle();
			// A back-off replaces the interval entirely and gets no jitter: 600 means a sleep of
			// 600 seconds, even if the interval is longer.
			sleepUntilNextCycle(backoff == 0
				? getIntervalWithJitter(Keys::INTERVAL)
				: backoff);
		}
	} catch (const qel::thread_interrupted &) {
		// Stopping.
	}
}

// A failure that escapes a cycle is logged and counts as no back-off.
unsigned int
TelemetryCollector::runScheduledCycle() {
	try {
		return runOneCycle(false);
	} catch (const qel::thread_interrupted &) {
		// Passed on because threadMain leaves its loop through this exception.
		throw;
	} catch (const qel::tracable_exception &e) {
		P_ERROR(e.what() << "\n" << e.backtrace());
	} catch (const std::exception &e) {
		P_ERROR("Anonymous telemetry collection failed unexpectedly: " << e.what());
	}
	return 0;
}


/***** Collecting *****/

namespace {

// The readings of one collection, shared by the collecting cycle and the
// reads it posted to the controllers' loops: a read that arrives after the
// cycle gave up (interrupted) finds it abandoned and leaves it alone, and
// the memory lives until the last read has run.
struct Collection {
	// Guards the counters, the number of outstanding reads and the abandoned flag.
	boost::mutex mutex;
	qel::condition_variable_any answered;
	std::vector<boost::uint64_t> counters;
	size_t remaining;
	bool abandoned;

	explicit Collection(size_t count)
		: counters(count, 0),
		  remaining(count),
		  abandoned(false)
		{ }
};

void
readCounterOnOwnThread(const boost::shared_ptr<Collection> &collection, size_t index,
	const TelemetryCounterSource *source)
{
	// Read before locking, so the mutex is held only to store the result.
	boost::uint64_t value = source->getTotalRequestsBegun();
	boost::lock_guard<boost::mutex> l(collection->mutex);
	if (collection->abandoned) {
		return;
	}
	collection->counters[index] = value;
	collection->remaining--;
	collection->answered.notify_all();
}

} // anonymous namespace

TelemetryCollector::TelemetryData
TelemetryCollector::collectTelemetryData(bool isFinalRun) const {
	TelemetryData data;
	// The loops have stopped by the final run, so a posted read would never be answered and the
	// wait below would not end.
	if (isFinalRun) {
		for (const TelemetryCounterSource *source: controllers) {
			data.requestsHandled.push_back(source->getTotalRequestsBegun());
		}
	} else {
		boost::shared_ptr<Collection> collection =
			boost::make_shared<Collection>(controllers.size());
		for (size_t i = 0; i < controllers.size(); i++) {
			// Each read gets its own index, so the readings stay in controller order whichever
			// loop answers first.
			controllers[i]->runLaterOnOwnThread(
				boost::bind(readCounterOnOwnThread, collection, i, controllers[i]));
		}
		boost::unique_lock<boost::mutex> l(collection->mutex);
		try {
			// Every answer wakes this wait, but the condition lets it through only after the last
			// one.
			collection->answered.wait(l, [&collection]() {
				return collection->remaining == 0;
			});
		} catch (const qel::thread_interrupted &) {
			collection->abandoned = true;
			throw;
		}
		data.requestsHandled = collection->counters;
	}
	// Taken after all answers: a request begun between a counter's reading and this moment is
	// counted in the next report.
	data.timestamp = monotonicNow();
	data.epochSeconds = monotonicToEpochSeconds(data.timestamp);
	return data;
}

string
TelemetryCollector::buildRequestBody(const TelemetryData &current) const {
	// Sums the growth per controller: a baseline of {10, 20} and a reading of {15, 26} give 5 + 6
	// = 11. If that report is not accepted and the next reading is {18, 30}, the next one sends 18
	// with the same begin time.
	boost::uint64_t requestsHandled = 0;
	for (size_t i = 0; i < current.requestsHandled.size(); i++) {
		// Unsigned arithmetic: a counter that wrapped still gives its
		// difference modulo 2^64.
		requestsHandled += current.requestsHandled[i] - lastAcceptedData.requestsHandled[i];
	}
	Json::Value body(Json::objectValue);
	body["requests_handled"] = (Json::UInt64) requestsHandled;
	body["begin_time"] = (Json::UInt64) lastAcceptedData.epochSeconds;
	body["end_time"] = (Json::UInt64) current.epochSeconds;
	body["version"] = CORVANE_VERSION;
	body["edition"] = "oss";
	return body.toStyledString();
}


/***** One report *****/

// The libcurl handle and what it points to, released on every path.
struct TelemetryCollector::Transfer {
	// NULL when libcurl could not create a handle; prepareTransfer checks for this before any use.
	CURL *curl;
	struct curl_slist *headers;
	char errorBuffer[ERROR_BUFFER_SIZE];
	// libcurl keeps a pointer to this text instead of a copy, so it must not change or go away
	// before the transfer ends.
	string body;
	string responseBody;

	Transfer()
		: curl(curl_easy_init()),
		  headers(NULL)
	{
		// strncpy fills the rest of the buffer with zeros, so the text is terminated.
		strncpy(errorBuffer, "unknown error", sizeof(errorBuffer));
	}

	~Transfer() {
		if (headers != NULL) {
			// The list belongs to the caller; cleaning up the handle does not free it.
			curl_slist_free_all(headers);
		}
		if (curl != NULL) {
			curl_easy_cleanup(curl);
		}
	}
};

// Ends a transfer in progress once the collector thread is asked to stop,
// so that stop() need not wait for the request's time limit.
static int
abortWhenInterrupted(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
	// A nonzero result makes curl_easy_perform fail. Asking does not clear the request, so the
	// thread's next sleep is interrupted and ends it.
	return qel::this_thread::interruption_requested() ? 1 : 0;
}

unsigned int
TelemetryCollector::runOneCycle(bool isFinalRun) {
	// The whole report works from this one snapshot; a change committed meanwhile counts from the
	// next cycle.
	std::unique_ptr<SessionState> state = config.snapshot();
	if (state->config[Keys::DISABLED].asBool()) {
		P_DEBUG("Telemetry collector disabled; not sending anonymous telemetry data");
		// The baseline stays where it was, so a report sent after enabling the collector again
		// also spans the disabled time.
		return 0;
	}

	TelemetryData collected = collectTelemetryData(isFinalRun);
	// buildRequestBody walks both vectors with one index, so their lengths must agree; a subclass
	// may supply its own reading.
	if (collected.requestsHandled.size() != lastAcceptedData.requestsHandled.size()) {
		P_BUG("Expected tmData.requestsHandled.size() to be "
			<< lastAcceptedData.requestsHandled.size()
			<< ", got " << collected.requestsHandled.size());
	}

	Transfer transfer;
	// Must be filled before prepareTransfer, which hands its address and size to libcurl.
	transfer.body = buildRequestBody(collected);
	if (!prepareTransfer(transfer, *state, isFinalRun)) {
		return 0;
	}

	P_INFO("Sending anonymous telemetry data to Halvern");
	P_DEBUG("Telemetry server URL is: " << state->configRlz.url);
	P_DEBUG("Telemetry data to be sent is: " << transfer.body);

	long responseCode = 0;
	if (performCurlAction(transfer.curl, transfer.errorBuffer, transfer.body,
		transfer.responseBody, responseCode) != CURLE_OK)
	{
		// Returning 0 means no back-off, so the next attempt comes after the usual interval.
		return 0;
	}
	P_DEBUG("Response from telemetry server: status=" << responseCode
		<< ", body=" << transfer.responseBody);
	return handleResponse(collected, responseCode, transfer.responseBody);
}

unsigned int
TelemetryCollector::handleResponse(const TelemetryData &collected, long responseCode,
	const string &responseBody)
{
	TelemetryResponse response = parseTelemetryResponse(responseCode, responseBody);
	// A reply with an error leaves the baseline alone, and any back-off in it is ignored.
	if (!response.error.empty()) {
		P_ERROR(response.error);
		return 0;
	}
	if (response.dataProcessed) {
		// Only for getLastAcceptedData on other threads; the cycle itself reads the baseline
		// without the lock.
		boost::lock_guard<boost::mutex> l(dataSyncher);
		lastAcceptedData = collected;
	}
	if (response.hasLogMessage) {
		// Unsigned text from outside: one escaped line.
		P_NOTICE("Message from Halvern: " << cEscapeString(response.logMessage));
	}
	return response.backoff;
}

bool
TelemetryCollector::prepareTransfer(Transfer &transfer, const SessionState &state,
	bool isFinalRun)
{
	CURL *curl = transfer.curl;
	if (curl == NULL) {
		P_ERROR("Error initializing libcurl");
		return false;
	}
	const ConfigKit::Store &store = state.config;
	bool verify = store[Keys::VERIFY_SERVER].asBool();
	CURLcode code;

	// Logs the first option that libcurl refuses and makes prepareTransfer return false, so no
	// request is sent with a partly configured handle.
	#define SET_OR_FAIL(expression) \
		do { \
			if ((code = (expression)) != CURLE_OK) { \
				P_ERROR("Error setting libcurl handle parameters: " \
					<< curl_easy_strerror(code)); \
				return false; \
			} \
		} while (false)

	SET_OR_FAIL(OutsideServices::setVerboseOutput(curl, store[Keys::DEBUG_CURL].asBool()));
	SET_OR_FAIL(setCurlDefaultCaInfo(curl));
	SET_OR_FAIL(setCurlProxy(curl, state.configRlz.proxyInfo));
	// Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
	// several threads.
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_URL, state.configRlz.url.c_str()));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_HTTPGET, 0L));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.body.c_str()));
	// With an explicit size libcurl need not measure the body with strlen.
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, (long) transfer.body.size()));
	// Stored in the transfer before it is used, so the destructor frees the list even if the next
	// call fails.
	transfer.headers = curl_slist_append(NULL, "Content-Type: application/json");
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers));
	if (!state.configRlz.caCertificatePath.empty()) {
		// Set after setCurlDefaultCaInfo so that the configured path is the one in force.
		SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_CAINFO,
			state.configRlz.caCertificatePath.c_str()));
	}
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L));
	// 2 demands that the certificate match the host name; 0 turns the check off.
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorBuffer));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
		OutsideServices::appendToStringCallback));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.responseBody));
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenInterrupted));
	// Progress reporting is off by default in libcurl, and abortWhenInterrupted would then not be
	// called.
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
	// Limits the entire request, connecting included; libcurl takes 0 as no limit.
	SET_OR_FAIL(curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long) store[isFinalRun
		? Keys::FINAL_RUN_TIMEOUT : Keys::TIMEOUT].asUInt()));
	return true;

	#undef SET_OR_FAIL
}

CURLcode
TelemetryCollector::performCurlAction(CURL *curl, const char *errorBuffer,
	const string &requestBody, string &responseBody, long &responseCode)
{
	(void) requestBody;    // already set as the POST data
	(void) responseBody;   // filled by the write callback
	// An HTTP error status still counts as CURLE_OK here, as no option makes it a failure;
	// parseTelemetryResponse is given the status to judge.
	CURLcode code = curl_easy_perform(curl);
	if (code != CURLE_OK) {
		// libcurl empties the buffer before the transfer and may leave it so.
		P_ERROR("Error contacting anonymous telemetry server: "
			<< (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code)));
		return code;
	}
	code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
	if (code != CURLE_OK) {
		P_ERROR("Error querying libcurl handle for HTTP response code: "
			<< curl_easy_strerror(code));
	}
	return code;
}

} // namespace Core
