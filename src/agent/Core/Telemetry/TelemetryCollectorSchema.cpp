/*
 * Defines the collector's key names and registers each with its type and default, so that a store
 * built on this schema can answer for settings nobody supplied.
 */
#include <Core/Telemetry/TelemetryCollectorSchema.h>
#include <Shared/OutsideServiceProxy.h>

#ifndef CORVANE_TELEMETRY_URL
	#error "CORVANE_TELEMETRY_URL must be defined by the build"
#endif

namespace Core {

const char DEFAULT_TELEMETRY_URL[] = CORVANE_TELEMETRY_URL;

namespace TelemetryCollectorKeys {
	// The header's extern declarations give these constants external linkage; a const at namespace
	// scope would otherwise be local to this file.
	const char DISABLED[] = "disabled";
	const char URL[] = "url";
	const char PROXY_URL[] = "proxy_url";
	const char CA_CERTIFICATE_PATH[] = "ca_certificate_path";
	const char VERIFY_SERVER[] = "verify_server";
	const char FIRST_INTERVAL[] = "first_interval";
	const char INTERVAL[] = "interval";
	const char INTERVAL_JITTER[] = "interval_jitter";
	const char DEBUG_CURL[] = "debug_curl";
	const char TIMEOUT[] = "timeout";
	const char FINAL_RUN_TIMEOUT[] = "final_run_timeout";
}

TelemetryCollectorSchema::TelemetryCollectorSchema() {
	using namespace ConfigKit;
	using namespace TelemetryCollectorKeys;

	add(DISABLED, BOOLEAN_TYPE, OPTIONAL, false);
	add(URL, STRING_TYPE, OPTIONAL, DEFAULT_TELEMETRY_URL);
	add(PROXY_URL, STRING_TYPE, SECRET_FLAG);
	// Has no default, so an unset path reads as null, which ConfigRealization turns into an empty
	// string.
	add(CA_CERTIFICATE_PATH, STRING_TYPE, OPTIONAL);
	add(VERIFY_SERVER, BOOLEAN_TYPE, OPTIONAL, true);
	// With the default jitter the first report comes after 7200 to 14399 seconds.
	add(FIRST_INTERVAL, UNSIGNED_INTEGER_TYPE, OPTIONAL, 7200);
	add(INTERVAL, UNSIGNED_INTEGER_TYPE, OPTIONAL, 21600);
	add(INTERVAL_JITTER, UNSIGNED_INTEGER_TYPE, OPTIONAL, 7200);
	add(DEBUG_CURL, BOOLEAN_TYPE, OPTIONAL, false);
	add(TIMEOUT, UNSIGNED_INTEGER_TYPE, OPTIONAL, 180);
	add(FINAL_RUN_TIMEOUT, UNSIGNED_INTEGER_TYPE, OPTIONAL, 5);

	// Registered before finalize(), which closes the schema.
	addValidator(OutsideServices::validateProxyUrl);
	finalize();
}

} // namespace Core
