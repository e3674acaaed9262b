/*
 * Copies settings out of a configuration store into flat records of numbers, flags and text. Each
 * constructor creates a memory pool first and duplicates its texts into it, and the destructor
 * destroys that pool, so a text field is only a view that lives as long as its record's pool. The
 * main record takes on new settings through swap(), while the request record is counted and goes
 * away with its last holder.
 */
#include "Core/Controller/ControllerConfig.h"

#include <algorithm>
#include <string>
#include <StrIntTools/StrIntUtils.h>
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

using namespace std;

// A store value as text: strings as they are, numbers in decimal, null as
// the empty string.
static string
valueAsText(const Json::Value &value) {
	if (value.isNull()) {
		return string();
	}
	return value.asString();
}

ControllerMainConfig::ControllerMainConfig(const ConfigKit::Store &config)
	: pool(cvn_create_pool(1024))
{
	// Must be set before createServerLogName() below, which reads it: thread 3 gives
	// "ServerThr.3".
	threadNumber = config["thread_number"].asUInt();
	statThrottleRate = config["stat_throttle_rate"].asUInt();
	responseBufferHighWatermark = config["response_buffer_high_watermark"].asUInt();
	// Read as 64 bits, so that a limit above 4294967295 fits.
	maxRequestBodyBufferSize = config["max_request_body_buffer_size"].asUInt64();
	// valueAsText() returns a temporary string, so the field needs a copy in the pool to outlast
	// this statement.
	integrationMode = cvn_pstrdup(pool, valueAsText(config["integration_mode"]));
	serverLogName = createServerLogName();
	maxInstancesPerApp = config["max_instances_per_app"].asUInt();
	benchmarkMode = parseControllerBenchmarkMode(valueAsText(config["benchmark_mode"]));
	// Stored inverted: multi_app true gives singleAppMode false.
	singleAppMode = !config["multi_app"].asBool();
	userSwitching = config["user_switching"].asBool();
	defaultStickySessions = config["default_sticky_sessions"].asBool();
	gracefulExit = config["graceful_exit"].asBool();
	oldRouting = config["old_routing"].asBool();
}

ControllerMainConfig::~ControllerMainConfig() {
	cvn_destroy_pool(pool);
}

StaticString
ControllerMainConfig::createServerLogName() const {
	return cvn_pstrdup(pool, "ServerThr." + toString(threadNumber));
}

// The pool has to move together with the texts that point into it. Otherwise one record's
// destructor would free text that the other still uses. Afterwards `other` owns the old pool and
// frees it when destroyed.
void
ControllerMainConfig::swap(ControllerMainConfig &other) {
	std::swap(pool, other.pool);
	std::swap(threadNumber, other.threadNumber);
	std::swap(statThrottleRate, other.statThrottleRate);
	std::swap(responseBufferHighWatermark, other.responseBufferHighWatermark);
	std::swap(maxRequestBodyBufferSize, other.maxRequestBodyBufferSize);
	std::swap(integrationMode, other.integrationMode);
	std::swap(serverLogName, other.serverLogName);
	std::swap(maxInstancesPerApp, other.maxInstancesPerApp);
// std::swap takes references, which cannot bind to bit-fields, hence the exchange through a
// temporary.
#define SWAP_BITFIELD(name) do { \
		auto tmp = name; \
		name = other.name; \
		other.name = tmp; \
	} while (false)
	SWAP_BITFIELD(benchmarkMode);
	SWAP_BITFIELD(singleAppMode);
	SWAP_BITFIELD(userSwitching);
	SWAP_BITFIELD(defaultStickySessions);
	SWAP_BITFIELD(gracefulExit);
	SWAP_BITFIELD(oldRouting);
#undef SWAP_BITFIELD
}

ControllerRequestConfig::ControllerRequestConfig(const ConfigKit::Store &config)
	: refcount(0),
	  pool(cvn_create_pool(4096))
{
	defaultRuby = copyText(config, "default_ruby");
	defaultPython = copyText(config, "default_python");
	defaultNodejs = copyText(config, "default_nodejs");
	defaultUser = copyText(config, "default_user");
	defaultGroup = copyText(config, "default_group");
	defaultServerName = copyText(config, "default_server_name");
	defaultServerPort = copyText(config, "default_server_port");
	serverSoftware = copyText(config, "server_software");
	defaultStickySessionsCookieName = copyText(config, "default_sticky_sessions_cookie_name");
	defaultStickySessionsCookieAttributes = copyText(config,
		"default_sticky_sessions_cookie_attributes");
	// Unlike the field, this key has no "default_" prefix.
	defaultVaryTurbocacheByCookie = copyText(config, "vary_turbocache_by_cookie");
	defaultCustomErrorPage = copyText(config, "default_custom_error_page");
	defaultFriendlyErrorPages = copyText(config, "default_friendly_error_pages");
	defaultEnvironment = copyText(config, "default_environment");
	defaultSpawnMethod = copyText(config, "default_spawn_method");
	defaultBindAddress = copyText(config, "default_bind_address");
	defaultMeteorAppSettings = copyText(config, "default_meteor_app_settings");

	defaultAppFileDescriptorUlimit = config["default_app_file_descriptor_ulimit"].asUInt();
	defaultMinInstances = config["default_min_instances"].asUInt();
	defaultMaxPreloaderIdleTime = config["default_max_preloader_idle_time"].asUInt();
	defaultMaxRequestQueueSize = config["default_max_request_queue_size"].asUInt();
	defaultMaxRequests = config["default_max_requests"].asUInt();
	// The field is signed, so this is read with asInt(); asUInt() would reject a negative value.
	defaultForceMaxConcurrentRequestsPerProcess =
		config["default_force_max_concurrent_requests_per_process"].asInt();

	showVersionInHeader = config["show_version_in_header"].asBool();
	defaultAbortWebsocketsOnProcessShutdown =
		config["default_abort_websockets_on_process_shutdown"].asBool();
	defaultLoadShellEnvvars = config["default_load_shell_envvars"].asBool();
	defaultPreloadBundler = config["default_preload_bundler"].asBool();
}

// Runs on whichever thread drops the last reference, through intrusive_ptr_release().
ControllerRequestConfig::~ControllerRequestConfig() {
	cvn_destroy_pool(pool);
}

// A null setting is copied as empty text, so readers of the field cannot tell it from an empty
// one.
StaticString
ControllerRequestConfig::copyText(const ConfigKit::Store &config, const char *key) {
	return cvn_pstrdup(pool, valueAsText(config[key]));
}

} // namespace Core
