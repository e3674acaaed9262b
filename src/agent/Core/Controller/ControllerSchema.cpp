/*
 * Registers the controller's configuration keys on top of the HTTP server's and checks the values
 * that a plain type cannot. The constructor adds the two groups of keys, then the validators, and
 * finalizes the schema last. Most defaults are constants, but the default group is computed from
 * another key, the default user. The two checks report differently: validate() appends to an error
 * list, while the group lookup throws.
 */
#include "Core/Controller/ControllerSchema.h"

#include <Constants.h>
#include <Exceptions.h>
#include <SystemTools/UserDatabase.h>
#include "Core/Controller/BenchmarkMode.h"

namespace Core {

using namespace std;
using namespace ConfigKit;

// The header's extern declarations give these constants external linkage. Without that include, a
// const at namespace scope would be private to this file and other users would fail to link.
const char DEFAULT_APP_USER[] = "nobody";
const char DEFAULT_APP_ENVIRONMENT[] = "production";
const char DEFAULT_SPAWN_METHOD[] = "smart";
const char DEFAULT_STICKY_SESSIONS_COOKIE_NAME[] = "_corvane_route";

ControllerSchema::ControllerSchema()
	: ServerKit::HttpServerSchema(true)
{
	addServerKeys();
	addDefaultKeys();
	addValidator(validate);
	addValidator(validateIntegrationMode);
	finalize();
}

// The keys that configure the controller itself.
void
ControllerSchema::addServerKeys() {
	add("max_instances_per_app", UNSIGNED_INTEGER_TYPE, READ_ONLY_FLAG);
	// Required because it has no sensible default: getClientName() puts it before the client
	// number, so client 17 of thread 2 is named "2-17".
	add("thread_number", UNSIGNED_INTEGER_TYPE, REQUIRED_FLAG | READ_ONLY_FLAG);
	add("multi_app", BOOLEAN_TYPE, READ_ONLY_FLAG, true);
	// Controller::initialize() passes this value to the response cache at start-up, which fits the
	// read-only flag.
	add("turbocaching", BOOLEAN_TYPE, READ_ONLY_FLAG, true);
	add("old_routing", BOOLEAN_TYPE, READ_ONLY_FLAG, false);
	add("integration_mode", STRING_TYPE, READ_ONLY_FLAG, "standalone");
	add("user_switching", BOOLEAN_TYPE, OPTIONAL, true);
	add("stat_throttle_rate", UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_STAT_THROTTLE_RATE);
	add("show_version_in_header", BOOLEAN_TYPE, OPTIONAL, true);
	add("response_buffer_high_watermark", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_RESPONSE_BUFFER_HIGH_WATERMARK);
	add("max_request_body_buffer_size", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_MAX_REQUEST_BODY_BUFFER_SIZE);
	add("graceful_exit", BOOLEAN_TYPE, OPTIONAL, true);
	add("benchmark_mode", STRING_TYPE, OPTIONAL);
}

// The defaults of every request, which secure headers may override.
void
ControllerSchema::addDefaultKeys() {
	add("default_ruby", STRING_TYPE, OPTIONAL, "ruby");
	add("default_python", STRING_TYPE, OPTIONAL, "python");
	add("default_nodejs", STRING_TYPE, OPTIONAL, "node");
	add("default_user", STRING_TYPE, OPTIONAL, DEFAULT_APP_USER);
	// Derived from "default_user", so a configuration that names only another user gets that
	// user's group rather than a fixed one.
	addWithDynamicDefault("default_group", STRING_TYPE, CACHED_DEFAULT_FLAG,
		inferDefaultValueForDefaultGroup);
	add("default_server_name", STRING_TYPE, REQUIRED_FLAG);
	add("default_server_port", UNSIGNED_INTEGER_TYPE, REQUIRED_FLAG);
	add("default_sticky_sessions", BOOLEAN_TYPE, OPTIONAL, false);
	add("default_sticky_sessions_cookie_name", STRING_TYPE, OPTIONAL,
		DEFAULT_STICKY_SESSIONS_COOKIE_NAME);
	add("default_sticky_sessions_cookie_attributes", STRING_TYPE, OPTIONAL,
		"SameSite=Lax; Secure;");
	// The two string literals are joined at compile time, so CORVANE_VERSION has to be a string
	// literal macro.
	add("server_software", STRING_TYPE, OPTIONAL, "Halvern_Corvane/" CORVANE_VERSION);
	add("vary_turbocache_by_cookie", STRING_TYPE, OPTIONAL);
	add("default_custom_error_page", STRING_TYPE, OPTIONAL, "");
	add("default_friendly_error_pages", STRING_TYPE, OPTIONAL, "auto");
	add("default_environment", STRING_TYPE, OPTIONAL, DEFAULT_APP_ENVIRONMENT);
	add("default_spawn_method", STRING_TYPE, OPTIONAL, DEFAULT_SPAWN_METHOD);
	add("default_bind_address", STRING_TYPE, OPTIONAL, "127.0.0.1");
	add("default_load_shell_envvars", BOOLEAN_TYPE, OPTIONAL, false);
	add("default_preload_bundler", BOOLEAN_TYPE, OPTIONAL, false);
	add("default_meteor_app_settings", STRING_TYPE, OPTIONAL);
	add("default_app_file_descriptor_ulimit", UNSIGNED_INTEGER_TYPE, OPTIONAL);
	add("default_min_instances", UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_MIN_INSTANCES);
	add("default_max_preloader_idle_time", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_MAX_PRELOADER_IDLE_TIME);
	add("default_max_request_queue_size", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_MAX_REQUEST_QUEUE_SIZE);
	// Signed, unlike the neighbouring limits, because the default of -1 does not fit an unsigned
	// key.
	add("default_force_max_concurrent_requests_per_process", INTEGER_TYPE, OPTIONAL, -1);
	add("default_abort_websockets_on_process_shutdown", BOOLEAN_TYPE, OPTIONAL, true);
	add("default_max_requests", UNSIGNED_INTEGER_TYPE, OPTIONAL, 0);
}

void
ControllerSchema::validate(const Store &store, vector<Error> &errors) {
	// The key has no default, so the value may be null. JsonCpp counts null as convertible to a
	// string and yields an empty one, so the parser must accept that as a mode or leaving the key
	// unset would be an error.
	Json::Value mode = store["benchmark_mode"];
	// A value of the wrong type is reported by the type check.
	if (mode.isConvertibleTo(Json::stringValue)
		&& parseControllerBenchmarkMode(mode.asString()) == BM_UNKNOWN)
	{
		errors.push_back(Error("'{{benchmark_mode}}' is not set to a valid value"));
	}
}

Json::Value
ControllerSchema::inferDefaultValueForDefaultGroup(const Store &store) {
	Json::Value userValue = store["default_user"];
	// JsonCpp's asString() throws for arrays and objects, so convertibility is tested first; such
	// a value is looked up as an empty name instead.
	string user = userValue.isConvertibleTo(Json::stringValue) ? userValue.asString() : "";
	OsUser osUser;
	if (!lookupSystemUserByName(user, osUser)) {
		throw ConfigurationException("The user that CorvaneDefaultUser refers to, '"
			+ user + "', does not exist.");
	}
	return lookupSystemGroupnameByGid(osUser.pwd.pw_gid, true);
}

} // namespace Core
