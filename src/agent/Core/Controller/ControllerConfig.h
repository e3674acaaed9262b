// The two plain records into which a request controller turns its
// configuration store, so that the request path never reads the store:
// `ControllerMainConfig` (the controller's own settings, owned by value)
// and `ControllerRequestConfig` (the defaults that every request starts
// from, shared by reference count; a request keeps the record that was
// current when it began).
//
// Both are built and used on the controller's event-loop thread (or on the
// core's main thread before the loops run). The request config's count is
// atomic all the same: after a live change the old record is also held by
// the change request, which the API server's thread frees while the
// controller's requests still release theirs.
#ifndef _CORVANE_CORE_CONTROLLER_CONTROLLER_CONFIG_H_
#define _CORVANE_CORE_CONTROLLER_CONTROLLER_CONFIG_H_

#include <atomic>
#include <boost/cstdint.hpp>
#include <boost/intrusive_ptr.hpp>
#include <ConfigKit/ConfigKit.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>

namespace Core {

class ControllerMainConfig {
public:
	// Holds integrationMode and serverLogName.
	cvn_pool_t *pool;
	boost::uint32_t threadNumber;
	boost::uint32_t statThrottleRate;
	boost::uint32_t responseBufferHighWatermark;
	// Bytes; 0 for no limit.
	boost::uint64_t maxRequestBodyBufferSize;
	StaticString integrationMode;
	// "ServerThr." and the thread number.
	StaticString serverLogName;
	boost::uint32_t maxInstancesPerApp;
	// A ControllerBenchmarkMode.
	unsigned int benchmarkMode: 3;
	bool singleAppMode: 1;
	bool userSwitching: 1;
	bool defaultStickySessions: 1;
	bool gracefulExit: 1;
	bool oldRouting: 1;

	explicit ControllerMainConfig(const ConfigKit::Store &config);
	~ControllerMainConfig();
	ControllerMainConfig(const ControllerMainConfig &) = delete;
	ControllerMainConfig &operator=(const ControllerMainConfig &) = delete;

	// Exchanges every field (a live change's commit).
	void swap(ControllerMainConfig &other);

private:
	StaticString createServerLogName() const;
};

class ControllerRequestConfig {
public:
	std::atomic<unsigned int> refcount;
	// Holds every text below.
	cvn_pool_t *pool;

	StaticString defaultRuby;
	StaticString defaultPython;
	StaticString defaultNodejs;
	StaticString defaultUser;
	StaticString defaultGroup;
	StaticString defaultServerName;
	// Decimal text.
	StaticString defaultServerPort;
	StaticString serverSoftware;
	StaticString defaultStickySessionsCookieName;
	StaticString defaultStickySessionsCookieAttributes;
	StaticString defaultVaryTurbocacheByCookie;
	StaticString defaultCustomErrorPage;
	StaticString defaultFriendlyErrorPages;
	StaticString defaultEnvironment;
	StaticString defaultSpawnMethod;
	StaticString defaultBindAddress;
	StaticString defaultMeteorAppSettings;

	boost::uint32_t defaultAppFileDescriptorUlimit;
	boost::uint32_t defaultMinInstances;
	boost::uint32_t defaultMaxPreloaderIdleTime;
	boost::uint32_t defaultMaxRequestQueueSize;
	boost::uint32_t defaultMaxRequests;
	boost::int32_t defaultForceMaxConcurrentRequestsPerProcess;

	bool showVersionInHeader: 1;
	bool defaultAbortWebsocketsOnProcessShutdown: 1;
	bool defaultLoadShellEnvvars: 1;
	bool defaultPreloadBundler: 1;

	// The count starts at 0; hold it through ControllerRequestConfigPtr.
	explicit ControllerRequestConfig(const ConfigKit::Store &config);
	~ControllerRequestConfig();
	ControllerRequestConfig(const ControllerRequestConfig &) = delete;
	ControllerRequestConfig &operator=(const ControllerRequestConfig &) = delete;

private:
	StaticString copyText(const ConfigKit::Store &config, const char *key);
};

inline void
intrusive_ptr_add_ref(ControllerRequestConfig *config) {
	config->refcount.fetch_add(1, std::memory_order_relaxed);
}

inline void
intrusive_ptr_release(ControllerRequestConfig *config) {
	if (config->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		delete config;
	}
}

typedef boost::intrusive_ptr<ControllerRequestConfig> ControllerRequestConfigPtr;

} // namespace Core

#endif
