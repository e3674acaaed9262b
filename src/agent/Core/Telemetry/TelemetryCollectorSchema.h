// The configuration keys of the telemetry collector, in a header of their
// own so that the core's schema can embed them without the collector.
// `Core::TelemetryCollector::Schema` (Core/Telemetry/TelemetryCollector.h)
// is this type.
//
// Keys (all optional): "disabled" (false), "url" (the build's default
// collection URL), "proxy_url" (secret), "ca_certificate_path",
// "verify_server" (true), "first_interval" (7200), "interval" (21600),
// "interval_jitter" (7200), "debug_curl" (false), "timeout" (180) and
// "final_run_timeout" (5); times in seconds. Finalized on construction;
// immutable afterwards.
#ifndef _CORVANE_AGENT_CORE_TELEMETRY_COLLECTOR_SCHEMA_H_
#define _CORVANE_AGENT_CORE_TELEMETRY_COLLECTOR_SCHEMA_H_

#include <ConfigKit/ConfigKit.h>

namespace Core {

namespace TelemetryCollectorKeys {
	extern const char DISABLED[];
	extern const char URL[];
	extern const char PROXY_URL[];
	extern const char CA_CERTIFICATE_PATH[];
	extern const char VERIFY_SERVER[];
	extern const char FIRST_INTERVAL[];
	extern const char INTERVAL[];
	extern const char INTERVAL_JITTER[];
	extern const char DEBUG_CURL[];
	extern const char TIMEOUT[];
	extern const char FINAL_RUN_TIMEOUT[];
}

// The collection URL compiled in (CMake cache variable
// CORVANE_TELEMETRY_URL).
extern const char DEFAULT_TELEMETRY_URL[];

class TelemetryCollectorSchema: public ConfigKit::Schema {
public:
	TelemetryCollectorSchema();
};

} // namespace Core

#endif
