/*
 * Asks a service at regular intervals, from a background thread, whether a security update exists,
 * and logs the outcome. Each check works on one snapshot of the configuration, sends a fresh nonce
 * over HTTPS with a client certificate, and accepts an answer only after its signature and the
 * returned nonce have been checked. A check returns the back-off in minutes that the service asked
 * for, or 0, and the thread derives its next wait from it. The owner sets the resource locator,
 * calls initialize() and then start(); live configuration changes may come in between checks.
 */
#include <Shared/SecurityUpdateChecker.h>
#include <Shared/SecurityUpdateCheckerMessages.h>
#include <Shared/OutsideServiceProxy.h>
#include <Shared/OutsideServiceRequest.h>
#include <cstdio>
#include <climits>
#include <openssl/err.h>
#include <boost/bind/bind.hpp>
#include <ServerKit/HttpHeaderParser.h>
#include <Constants.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/Base64.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/syscalls.h>

using std::string;
namespace Keys = SecurityUpdateCheckerKeys;
namespace Messages = SecurityUpdateCheckerMessages;

// Both names begin with a slash because they are appended directly to the resources directory.
static const char CLIENT_CERT_FILE[] = "/update_check_client_cert.pem";
static const char SERVER_PUBKEY_FILE[] = "/update_check_server_pubkey.pem";


/***** Configuration *****/

SecurityUpdateChecker::ConfigRealization::ConfigRealization(const ConfigKit::Store &store)
	: proxyInfo(OutsideServices::proxyInfoFromStore(store)),
	  url(store[Keys::URL].asString()),
	  certificatePath(store[Keys::CERTIFICATE_PATH].isNull()
		? string() : store[Keys::CERTIFICATE_PATH].asString())
	{ }

// Lets GuardedConfig exchange the derived values together with the store without failing. A field
// added to the realisation must be swapped here too, or a commit would leave it at its old value.
void
SecurityUpdateChecker::ConfigRealization::swap(ConfigRealization &other) noexcept {
	proxyInfo.swap(other.proxyInfo);
	url.swap(other.url);
	certificatePath.swap(other.certificatePath);
}

SecurityUpdateChecker::SecurityUpdateChecker(const Schema &schema,
	const Json::Value &initialConfig, const ConfigKit::Translator &translator)
	: resourceLocator(NULL),
	  config(schema, initialConfig, translator)
	{ }

// The thread works on this object, so it must have ended before the members go away.
SecurityUpdateChecker::~SecurityUpdateChecker() {
	stop();
}

// Waits until the thread has ended. Does nothing when no thread was started, and may be called
// again, because the pointer is cleared.
void
SecurityUpdateChecker::stop() {
	if (updateCheckThread != nullptr) {
		updateCheckThread->interrupt_and_join(true);
		updateCheckThread.reset();
	}
}

// Must run before start(), because the thread reads both paths without a lock. The owner sets
// `resourceLocator` after construction; without it this throws.
void
SecurityUpdateChecker::initialize() {
	if (resourceLocator == NULL) {
		throw RuntimeException("resourceLocator must be non-NULL");
	}
	clientCertPath = resourceLocator->getResourcesDir() + CLIENT_CERT_FILE;
	serverPubKeyPath = resourceLocator->getResourcesDir() + SERVER_PUBKEY_FILE;
}

void
SecurityUpdateChecker::start() {
	updateCheckThread.reset(new qel::thread(
		boost::bind(&SecurityUpdateChecker::threadMain, this),
		"Security update checker", THREAD_STACK_SIZE));
}

// Leaves the running configuration untouched. When it returns false, `req` has no realisation and
// must not be committed.
bool
SecurityUpdateChecker::prepareConfigChange(const Json::Value &updates,
	std::vector<ConfigKit::Error> &errors, ConfigChangeRequest &req)
{
	return config.prepare(updates, errors, req);
}

// Afterwards `req` holds the previous store and values, which are freed with it, outside the
// mutex. A check already under way goes on with its snapshot.
void
SecurityUpdateChecker::commitConfigChange(ConfigChangeRequest &req) noexcept {
	config.commit(req);
}

Json::Value
SecurityUpdateChecker::inspectConfig() const {
	return config.inspect();
}

// Reads the live value and not a check's snapshot, so a committed change shows up at once.
unsigned int
SecurityUpdateChecker::getInterval() const {
	return config.get(Keys::INTERVAL).asUInt();
}

// Whole hours, rounded down: 86400 seconds give 24, and 5400 give 1.
string
SecurityUpdateChecker::nextCheckSuffix() const {
	return " (next check in " + toString(getInterval() / 3600) + " hours)";
}


/***** The thread *****/

void
SecurityUpdateChecker::threadMain() {
	try {
		// The sleeps are where an interruption from stop() normally takes effect; the exception
		// leaves the loop and ends the thread.
		qel::syscalls::sleep(FIRST_CHECK_DELAY);
		while (!qel::this_thread::interruption_requested()) {
			boost::int64_t backoffMinutes = 0;
			runOneScheduledCheck(backoffMinutes);
			// The interval is read after the check, so a change made meanwhile applies to this
			// wait, while one made during the wait applies to the next.
			qel::syscalls::sleep((unsigned int) Messages::nextCheckWaitSeconds(
				backoffMinutes, getInterval()));
		}
	} catch (const qel::thread_interrupted &) {
		// Shutting down.
	}
}

// A failure that escapes a check is logged and counts as no back-off: the
// schedule goes on whatever the answer held.
void
SecurityUpdateChecker::runOneScheduledCheck(boost::int64_t &backoffMinutes) {
	try {
		backoffMinutes = checkAndLogSecurityUpdate();
	} catch (const qel::thread_interrupted &) {
		// Must be passed on to threadMain(); treated as a failed check, it would keep the thread
		// running and stop() waiting.
		throw;
	} catch (const qel::tracable_exception &e) {
		P_ERROR(e.what() << "\n" << e.backtrace());
		backoffMinutes = 0;
	} catch (const std::exception &e) {
		P_ERROR("Security update check failed unexpectedly: " << e.what());
		backoffMinutes = 0;
	}
}


/***** One check *****/

// The libcurl handle and what it points to, released on every path.
struct SecurityUpdateChecker::Transfer {
	// May be null when libcurl cannot create a handle; the check tests for it before use.
	CURL *curl;
	struct curl_slist *headers;
	// libcurl keeps a pointer to this text instead of a copy, so it must not change or go away
	// until the request is done.
	string body;
	// Filled piece by piece by the write callback, which is given the address of this member.
	string responseBody;

	Transfer()
		: curl(curl_easy_init()),
		  headers(NULL)
		{ }

	~Transfer() {
		if (headers != NULL) {
			curl_slist_free_all(headers);
		}
		if (curl != NULL) {
			curl_easy_cleanup(curl);
		}
	}
};

// Actually opens the file, so that existence and permissions are tested together for the user the
// process runs as.
static bool
fileReadable(const string &path) {
	FILE *f = fopen(path.c_str(), "r");
	if (f == NULL) {
		return false;
	}
	fclose(f);
	return true;
}

// Every failure is logged where it is found and returns 0, meaning no back-off, so the normal
// schedule goes on. A non-zero result can come only from processResponse().
boost::int64_t
SecurityUpdateChecker::checkAndLogSecurityUpdate() {
	// Taken once, so a live change during the check cannot mix the old address with a new proxy or
	// certificate.
	std::unique_ptr<SessionState> state = config.snapshot();
	if (state->config[Keys::DISABLED].asBool()) {
		P_INFO("Security update checking disabled; skipping check");
		return 0;
	}

	Json::Value bodyJson = buildRequestBody(*state);
	// Belongs to this check alone. It goes out with the request and is compared in processData(),
	// which ties the answer to this very request.
	string nonce;
	if (!fillNonce(nonce)) {
		logUpdateFail("fillNonce() error");
		return 0;
	}
	bodyJson["nonce"] = nonce;

	Transfer transfer;
	if (transfer.curl == NULL) {
		logUpdateFail("curl_easy_init() error");
		return 0;
	}
	if (!fileReadable(clientCertPath)) {
		logUpdateFail("File not readable: " + clientCertPath);
		return 0;
	}

	// The error queue is per thread and outlives a check: what a failure
	// report finds there must come from this check, not an earlier one.
	ERR_clear_error();
	CURLcode code = setCurlDefaultCaInfo(transfer.curl);
	if (code != CURLE_OK) {
		logUpdateFailCurl(*state, code);
		return 0;
	}
	if (!state->configRlz.certificatePath.empty()) {
		// Set after the default, so that a configured certificate file is the one that stays in
		// force.
		curl_easy_setopt(transfer.curl, CURLOPT_CAINFO,
			state->configRlz.certificatePath.c_str());
	}

	// The nonce must already be in the document here; later changes to it would not be sent.
	transfer.body = bodyJson.toStyledString();
	if ((code = prepareTransfer(transfer, *state)) != CURLE_OK) {
		logUpdateFailCurl(*state, code);
		return 0;
	}
	P_DEBUG("sending: " << transfer.body);

	long httpCode = -1;
	if ((code = sendAndReceive(transfer.curl, &transfer.responseBody, &httpCode)) != CURLE_OK) {
		logUpdateFailCurl(*state, code);
		return 0;
	}
	if (httpCode != 200) {
		logUpdateFailHttp(*state, httpCode);
		return 0;
	}
	return processResponse(nonce, transfer.responseBody);
}

// Holds all fields but the nonce. The server version may stay null, except for "standalone", where
// the version of the built-in parser stands in for it.
Json::Value
SecurityUpdateChecker::buildRequestBody(const SessionState &state) {
	Json::Value body(Json::objectValue);
	body["corvane_version"] = CORVANE_VERSION;
	body["server_integration"] = state.config[Keys::SERVER_IDENTIFIER];
	body["server_version"] = state.config[Keys::WEB_SERVER_VERSION];
	if (body["server_integration"].asString() == "standalone"
	 && body["server_version"].isNull())
	{
		P_INFO("Config web server version was Null while using standalone integration,"
			" assuming builtin engine.");
		body["server_version"] = ServerKit::llhttp_version();
	}
	body["curl_static"] = isCurlStaticallyLinked();
	return body;
}

// Stops at the first option libcurl refuses and returns its code. The pointers handed over refer
// to `transfer`, which must therefore live until the request is finished.
CURLcode
SecurityUpdateChecker::prepareTransfer(Transfer &transfer, const SessionState &state) {
	CURL *curl = transfer.curl;
	CURLcode code;

	#define SET_OR_RETURN(option, value) \
		do { \
			if ((code = curl_easy_setopt(curl, option, value)) != CURLE_OK) { \
				return code; \
			} \
		} while (false)

	// Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
	// several threads.
	SET_OR_RETURN(CURLOPT_NOSIGNAL, 1L);
	SET_OR_RETURN(CURLOPT_URL, state.configRlz.url.c_str());
	SET_OR_RETURN(CURLOPT_HTTPGET, 0L);
	SET_OR_RETURN(CURLOPT_POSTFIELDS, transfer.body.c_str());
	// The explicit length spares libcurl from measuring the text with strlen().
	SET_OR_RETURN(CURLOPT_POSTFIELDSIZE, (long) transfer.body.size());
	transfer.headers = curl_slist_append(NULL, "Content-Type: application/json");
	SET_OR_RETURN(CURLOPT_HTTPHEADER, transfer.headers);
	SET_OR_RETURN(CURLOPT_SSLCERTTYPE, "PEM");
	SET_OR_RETURN(CURLOPT_SSLCERT, clientCertPath.c_str());
	SET_OR_RETURN(CURLOPT_SSL_VERIFYPEER, 1L);
	// The value 2 demands that the certificate matches the host name; together with the peer check
	// above, it ties the connection to the configured host.
	SET_OR_RETURN(CURLOPT_SSL_VERIFYHOST, 2L);
	SET_OR_RETURN(CURLOPT_WRITEFUNCTION, OutsideServices::appendToStringCallback);
	SET_OR_RETURN(CURLOPT_WRITEDATA, &transfer.responseBody);
	if ((code = setCurlProxy(curl, state.configRlz.proxyInfo)) != CURLE_OK) {
		return code;
	}
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_TIMEOUT);
	return CURLE_OK;

	#undef SET_OR_RETURN
}

// An HTTP error status still counts as success here, so the caller must look at `httpCode`, which
// is set only when the transfer itself worked.
CURLcode
SecurityUpdateChecker::sendAndReceive(CURL *curl, string *responseBody, long *httpCode) {
	(void) responseBody;   // filled by the write callback
	CURLcode code = curl_easy_perform(curl);
	if (code == CURLE_OK) {
		code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, httpCode);
	}
	return code;
}

bool
SecurityUpdateChecker::fillNonce(string &nonce) {
	return crypto.generateAndAppendNonce(nonce);
}


/***** The answer *****/

boost::int64_t
SecurityUpdateChecker::processResponse(const string &nonce, const string &responseBody) {
	Json::Value response;
	string parseErrors;
	if (!OutsideServices::parseJsonText(responseBody, response, parseErrors)) {
		logUpdateFailResponse("json parse", responseBody);
		return 0;
	}
	P_DEBUG("received: " << responseBody);

	string decodedData;
	if (!verifyAndDecode(response, responseBody, decodedData)) {
		return 0;
	}

	// Only up to a first NUL byte.
	string dataText(decodedData.c_str());
	Json::Value data;
	if (!OutsideServices::parseJsonText(dataText, data, parseErrors)) {
		logUpdateFailResponse("unparseable data", decodedData);
		return 0;
	}
	P_DEBUG("data content (signature OK): " << data.toStyledString());
	return processData(data, nonce, responseBody);
}

// Checks the answer's envelope and signature and decodes its data; false
// (after logging) when any check fails.
bool
SecurityUpdateChecker::verifyAndDecode(const Json::Value &response,
	const string &responseBody, string &decodedData)
{
	// The object test must come first, because JsonCpp does not allow a member lookup on a number,
	// a text or an array.
	if (!response.isObject()
	 || !response.isMember("data") || !response["data"].isString()
	 || !response.isMember("signature") || !response["signature"].isString())
	{
		logUpdateFailResponse("missing response fields", responseBody);
		return false;
	}
	const string dataText = response["data"].asString();
	const string signatureText = response["signature"].asString();

	// The allocation size depends on the answer. With nothrow, a failure gives null and is
	// reported as a failed check instead of being thrown.
	std::unique_ptr<char[]> signature(new (std::nothrow)
		char[modp_b64_decode_len(signatureText.size())]);
	std::unique_ptr<char[]> data(new (std::nothrow)
		char[modp_b64_decode_len(dataText.size())]);
	if (signature == nullptr || data == nullptr) {
		logUpdateFailResponse("out of memory", responseBody);
		return false;
	}

	long signatureLength = modp_b64_decode(signature.get(), signatureText.data(),
		signatureText.size());
	// Refuses an empty signature as well as an undecodable one. The upper bound protects the cast
	// to int below.
	if (signatureLength < 1 || signatureLength > INT_MAX) {
		logUpdateFailResponse("corrupted signature", responseBody);
		return false;
	}
	// The signature covers the base64 text as received, not the decoded bytes, so `dataText` must
	// be passed unchanged.
	if (!crypto.verifySignature(serverPubKeyPath, signature.get(), (int) signatureLength,
		dataText))
	{
		logUpdateFailResponse("untrusted or forged signature", responseBody);
		return false;
	}

	long dataLength = modp_b64_decode(data.get(), dataText.data(), dataText.size());
	if (dataLength < 1) {
		logUpdateFailResponse("corrupted data", dataText);
		return false;
	}
	decodedData.assign(data.get(), dataLength);
	return true;
}

// Both tests are needed: -1 fits only the signed type, and 9223372036854775808 only the unsigned
// one.
static bool
isJsonInteger(const Json::Value &value) {
	return value.isInt64() || value.isUInt64();
}

// Any integer as a 64-bit signed one, saturating at the top.
static boost::int64_t
saturatedInt64(const Json::Value &value) {
	// Requires isJsonInteger(). A value such as 9223372036854775808 does not fit and becomes
	// 9223372036854775807.
	return value.isInt64() ? value.asInt64() : LLONG_MAX;
}

// The optional members that a verified answer holds in a form this
// version cannot use are reported; the check goes on without them.
static void
logUnexpectedTypes(const Json::Value &data) {
	if (data.isMember("backoff") && !isJsonInteger(data["backoff"])) {
		P_ERROR("Security update check: the service's 'backoff' is not an integer;"
			" ignoring it");
	}
	if (data.isMember("log") && !data["log"].isString()) {
		P_ERROR("Security update check: the service's 'log' is not a text; ignoring it");
	}
}

// Judges the verified content. "update" and "nonce" are required; "backoff" and "log" are
// optional, and "version" is needed only when there is an update.
boost::int64_t
SecurityUpdateChecker::processData(const Json::Value &data, const string &nonce,
	const string &responseBody)
{
	if (!data.isObject()
	 || !data.isMember("update") || !isJsonInteger(data["update"])
	 || !data.isMember("nonce") || !data["nonce"].isString())
	{
		logUpdateFailResponse("missing data fields", responseBody);
		return 0;
	}
	// A correctly signed answer to an earlier request carries another nonce and is refused here.
	if (data["nonce"].asString() != nonce) {
		logUpdateFailResponse("nonce mismatch, possible replay attack", responseBody);
		return 0;
	}

	// Read before the version is checked, so the service's back-off is honoured even when that
	// check fails.
	boost::int64_t backoffMinutes = 0;
	if (data.isMember("backoff") && isJsonInteger(data["backoff"])) {
		backoffMinutes = saturatedInt64(data["backoff"]);
	}
	logUnexpectedTypes(data);

	boost::int64_t update = saturatedInt64(data["update"]);
	// Every kind of update names the version to upgrade to.
	if (update != 0 && (!data.isMember("version") || !data["version"].isString())) {
		logUpdateFailResponse("update available, but version field missing", responseBody);
		return backoffMinutes;
	}

	if (update != 0) {
		// A number outside the int range is reported as 1. A plain cast could turn 4294967296 into
		// 0, which stands for no update.
		logUpdateSuccess(update > INT_MAX || update < INT_MIN ? 1 : (int) update,
			"A security update is available for your version (" CORVANE_VERSION
			") of Halvern Corvane(R). We strongly recommend upgrading to version "
			+ data["version"].asString() + ".");
	} else {
		logUpdateSuccess(0, "Security update check: no update found (next check in "
			+ toString(getInterval() / 3600) + " hours)");
	}

	if (data.isMember("log") && data["log"].isString() && !data["log"].asString().empty()) {
		logUpdateSuccessAdditional("Additional security update check information: "
			+ data["log"].asString());
	}
	return backoffMinutes;
}


/***** Failure reports *****/

void
SecurityUpdateChecker::logUpdateFailCurl(const SessionState &state, CURLcode code) {
	Json::Value proxyValue = state.config[Keys::PROXY_URL];
	string proxy;
	// "none" is treated like no proxy, and a user name or password in the address is removed
	// before it reaches the log.
	if (!proxyValue.isNull() && proxyValue.asString() != "none") {
		proxy = Messages::withoutCredentials(proxyValue.asString());
	}
	logUpdateFail(Messages::curlFailure(code, curl_easy_strerror(code),
		state.configRlz.url, proxy, clientCertPath));

	// Takes the oldest entry in OpenSSL's queue for this thread, usually closest to the cause; 0
	// means that the queue is empty and the failure had no recorded TLS reason.
	unsigned long sslError = ERR_get_error();
	if (sslError != 0) {
		char sslText[256];
		ERR_error_string_n(sslError, sslText, sizeof(sslText));
		logUpdateFailAdditional("CURLcode: " + toString((int) code) + ", Crypto: "
			+ toString(sslError) + " " + sslText);
	} else {
		logUpdateFailAdditional("CURLcode" + toString((int) code));
	}
}

void
SecurityUpdateChecker::logUpdateFailHttp(const SessionState &state, long status) {
	logUpdateFail(Messages::httpFailure(status, state.configRlz.url));
}

// The short reason goes to the main message, while `detail`, which can be the whole answer, takes
// the additional route, logged at debug level by default.
void
SecurityUpdateChecker::logUpdateFailResponse(const string &reason, const string &detail) {
	logUpdateFail(Messages::responseFailure(reason));
	logUpdateFailAdditional(detail);
}


/***** Default logging *****/

void
SecurityUpdateChecker::logUpdateFail(const string &message) {
	P_ERROR("Security update check failed: " << message << nextCheckSuffix());
}

void
SecurityUpdateChecker::logUpdateFailAdditional(const string &message) {
	P_DEBUG(message);
}

// Zero means that no update was found. Every other value is logged as an error, so that it stands
// out even at a low log level.
void
SecurityUpdateChecker::logUpdateSuccess(int update, const string &message) {
	if (update == 0) {
		P_NOTICE(message);
	} else {
		P_ERROR(message);
	}
}

// Text from the service is logged at error level whether or not there is an update, so it is seen
// at the same log levels as an available update.
void
SecurityUpdateChecker::logUpdateSuccessAdditional(const string &message) {
	P_ERROR(message);
}
