// SecurityUpdateChecker: asks the maker's security-check service, once per
// "interval" (a day by default), whether this version has known security
// problems, and logs the answer. Each check is one HTTPS POST presenting the
// installation's client certificate; an answer counts only when its
// signature verifies with the installation's public key and it repeats the
// request's nonce.
//
// Owned by the core, which sets `resourceLocator`, calls initialize() and
// start() on its main thread, hands it live configuration changes
// (prepareConfigChange() / commitConfigChange(), from any thread) and
// destroys it at shutdown. The check runs on the checker's own thread
// "Security update checker"; the store and its realisation are guarded by
// one mutex (GuardedConfig), never held during a request.
//
// Subclasses (tests) may replace the logging, the transfer and the nonce
// through the protected virtual operations.
#ifndef _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_H_
#define _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_H_

#include <memory>
#include <string>
#include <vector>
#include <boost/cstdint.hpp>
#include <curl/curl.h>
#include <json/json.h>
#include <ConfigKit/ConfigKit.h>
#include <ResourceLocator.h>
#include <SecurityKit/Crypto.h>
#include <Utils/CurlProxy.h>
#include <qel/thread.h>
#include <Shared/GuardedConfig.h>
#include <Shared/SecurityUpdateCheckerSchema.h>

class SecurityUpdateChecker {
public:
	typedef SecurityUpdateCheckerSchema Schema;

	// What one check needs of a store, derived when the store is built and
	// swapped with it.
	struct ConfigRealization {
		CurlProxyInfo proxyInfo;
		std::string url;
		std::string certificatePath;   // empty: the library's CA bundle

		// REQUIRES: `store` passed the schema's validators.
		explicit ConfigRealization(const ConfigKit::Store &store);
		void swap(ConfigRealization &other) noexcept;
	};

	// Copies taken under the mutex at the start of a check.
	typedef GuardedConfig<ConfigRealization>::Snapshot SessionState;
	// A prepared live change: the new store and realisation (the old ones
	// after the commit). Both empty at first; owned by the caller.
	typedef GuardedConfig<ConfigRealization>::ChangeRequest ConfigChangeRequest;

	static const unsigned int THREAD_STACK_SIZE = 524288;
	static const unsigned int FIRST_CHECK_DELAY = 2;       // seconds
	static const long REQUEST_TIMEOUT = 180;                // seconds

	// Set by the owner before initialize(); not owned.
	const ResourceLocator *resourceLocator;

	// Throws ArgumentException when `initialConfig` (in the outer names of
	// `translator`) is not valid.
	SecurityUpdateChecker(const Schema &schema, const Json::Value &initialConfig,
		const ConfigKit::Translator &translator = ConfigKit::DummyTranslator());
	// Calls stop().
	virtual ~SecurityUpdateChecker();

	SecurityUpdateChecker(const SecurityUpdateChecker &) = delete;
	SecurityUpdateChecker &operator=(const SecurityUpdateChecker &) = delete;

	// Sets the two installation files from the resources directory. Throws
	// RuntimeException "resourceLocator must be non-NULL" without one.
	void initialize();
	// Starts the checker thread; the first check comes 2 seconds later.
	// REQUIRES: initialize() ran; called once.
	void start();

	// Interrupts the thread (in its sleep or an interruptible system call)
	// and joins it; a request in progress ends within its 180-second limit.
	// Idempotent. Subclasses that replace virtual operations call it in
	// their own destructor, before their members go.
	void stop();

	// One check, logged through the virtual operations. Returns the
	// back-off in minutes that a verified answer asked for, else 0.
	// Throws only what the logging or the library throws.
	boost::int64_t checkAndLogSecurityUpdate();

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

	const std::string &getClientCertPath() const { return clientCertPath; }
	const std::string &getServerPubKeyPath() const { return serverPubKeyPath; }

protected:
	// The default logging: error "Security update check failed: <message>
	// (next check in <interval / 3600> hours)".
	virtual void logUpdateFail(const std::string &message);
	// Debug level.
	virtual void logUpdateFailAdditional(const std::string &message);
	// Notice level for update 0, error level otherwise.
	virtual void logUpdateSuccess(int update, const std::string &message);
	// Error level.
	virtual void logUpdateSuccessAdditional(const std::string &message);
	// Performs the prepared transfer (the body arrives in `responseBody`
	// through the write callback) and, when that worked, reads the status.
	virtual CURLcode sendAndReceive(CURL *curl, std::string *responseBody, long *httpCode);
	// Appends a fresh nonce; false when no random bytes could be had.
	virtual bool fillNonce(std::string &nonce);

private:
	struct Transfer;

	GuardedConfig<ConfigRealization> config;
	std::unique_ptr<qel::thread> updateCheckThread;
	std::string clientCertPath;
	std::string serverPubKeyPath;
	SecurityKit::Crypto crypto;

	void threadMain();
	void runOneScheduledCheck(boost::int64_t &backoffMinutes);
	unsigned int getInterval() const;
	std::string nextCheckSuffix() const;

	Json::Value buildRequestBody(const SessionState &state);
	CURLcode prepareTransfer(Transfer &transfer, const SessionState &state);
	boost::int64_t processResponse(const std::string &nonce, const std::string &responseBody);
	bool verifyAndDecode(const Json::Value &response, const std::string &responseBody,
		std::string &decodedData);
	boost::int64_t processData(const Json::Value &data, const std::string &nonce,
		const std::string &responseBody);

	void logUpdateFailCurl(const SessionState &state, CURLcode code);
	void logUpdateFailHttp(const SessionState &state, long status);
	void logUpdateFailResponse(const std::string &reason, const std::string &detail);
};

#endif
