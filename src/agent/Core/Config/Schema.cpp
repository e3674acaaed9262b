/*
 * Merges the schemas of the core's components into one flat set of keys, then attaches checks and
 * rewrites that act across those keys. The constructor imports the sub-schemas, replaces some of
 * their keys, adds the core's own and finalizes, and each step relies on the ones before it.
 * Validators and normalizers are static functions that work only from their arguments: validators
 * append to an error list, normalizers return new values for the keys they handle.
 */
#include "Core/Config/Schema.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <boost/thread.hpp>

#include <Constants.h>
#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <IOTools/Sockets.h>
#include <Utils.h>

namespace Core {

using namespace std;
using namespace ConfigKit;

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the header is what lets the help text link against this one.
const char DEFAULT_CONTROLLER_ADDRESS[] = "tcp://127.0.0.1:3000";

namespace {

const char SERVER_SOFTWARE_SUFFIX[] = " Halvern_Corvane/" CORVANE_VERSION;
const char DEFAULT_SERVER_NAME[] = "localhost";
const unsigned int DEFAULT_SERVER_PORT = 80;

// The host and port of the first controller address when it is a valid TCP
// address. An invalid one is refused later, when the core listens on it.
bool
firstTcpControllerAddress(const Store &store, string &host, unsigned short &port) {
	// The type tests come first because indexing a value that is not an array can throw. After a
	// false result the port must not be read: callers pass it in uninitialized.
	Json::Value addresses = store["controller_addresses"];
	if (!addresses.isArray() || addresses.empty() || !addresses[0].isString()) {
		return false;
	}
	string address = addresses[0].asString();
	if (getSocketAddressType(address) != TcpSocketAddress) {
		return false;
	}
	try {
		parseTcpSocketAddress(address, host, port);
		return true;
	} catch (const ArgumentException &) {
		return false;
	}
}

// Validators also see values that failed their type checks.
bool
isMultiApp(const Store &store) {
	Json::Value multiApp = store["multi_app"];
	// asBool() throws for a value such as a string, so convertibility is tested first. A multi_app
	// of "yes" therefore counts as false here, and the single-application checks run for it.
	return multiApp.isConvertibleTo(Json::booleanValue) && multiApp.asBool();
}

void
refuseInMultiAppMode(const Store &store, const char *key, vector<Error> &errors) {
	if (!store[key].isNull()) {
		errors.push_back(Error("If '{{multi_app_mode}}' is set, then '{{" + string(key)
			+ "}}' may not be set"));
	}
}

void
checkAddressCount(const Store &store, const char *key, vector<Error> &errors) {
	Json::Value addresses = store[key];
	// The limit is inclusive: 4 addresses pass, a fifth gives an error.
	if (addresses.isArray() && addresses.size() > MAX_SERVER_ADDRESSES) {
		errors.push_back(Error("'{{" + string(key) + "}}' may contain at most "
			+ std::to_string(MAX_SERVER_ADDRESSES) + " items"));
	}
}

} // namespace


unsigned int
getDefaultThreadCount() {
	// Some systems report 0 when they cannot tell.
	static const unsigned int count = std::max(1u, boost::thread::hardware_concurrency());
	return count;
}

Schema::Schema(const WrapperRegistry::Registry *registry)
	: controllerSingleAppMode(registry)
{
	using namespace boost::placeholders;

	importSubschemas();
	replaceControllerKeys();
	addOwnKeys();

	addValidator(validateMultiAppMode);
	addValidator(boost::bind(validateSingleAppMode, registry, _1, _2));
	addValidator(validateControllerSecureHeadersPassword);
	addValidator(validateApplicationPool);
	addValidator(validateController);
	addValidator(validateAddresses);
	addNormalizer(normalizeSingleAppMode);
	addNormalizer(normalizeServerSoftware);
	// Has to come last: keys, validators and normalizers must all be registered before the schema
	// is closed to changes.
	finalize();
}

Schema::~Schema() { }

// Later imports and the own keys erase or replace what earlier ones brought.
void
Schema::importSubschemas() {
	// The table names only these two keys. Others keep the logging kit's own names in the core,
	// which is why the two erased below have no prefix.
	loggingKit.translator.add("log_level", "level");
	loggingKit.translator.add("log_target", "target");
	loggingKit.translator.finalize();
	addSubSchema(loggingKit.schema, loggingKit.translator);
	erase("redirect_stderr");
	erase("buffer_logs");

	addSubSchemaPrefixTranslations<ServerKit::HttpServerSchema>(controller.translator,
		"controller_");
	controller.translator.finalize();
	addSubSchema(controller.schema, controller.translator);
	erase("thread_number");

	addSingleAppModeKeys();

	// Uses the same prefix as the HTTP server keys above, so both sets end up side by side under
	// controller_. This schema's secure_mode_password thus arrives, and is erased, as
	// controller_secure_mode_password.
	controllerServerKit.translator.setPrefixAndFinalize("controller_");
	addSubSchema(controllerServerKit.schema, controllerServerKit.translator);
	erase("controller_secure_mode_password");

	securityUpdateChecker.translator.setPrefixAndFinalize("security_update_checker_");
	addSubSchema(securityUpdateChecker.schema, securityUpdateChecker.translator);
	erase("security_update_checker_server_identifier");
	erase("security_update_checker_web_server_version");

	telemetryCollector.translator.setPrefixAndFinalize("telemetry_collector_");
	addSubSchema(telemetryCollector.schema, telemetryCollector.translator);

	// Needs an entry of its own because the call below adds only the HTTP server's keys; without
	// it the key would arrive unprefixed, as authorizations.
	apiServer.translator.add("api_server_authorizations", "authorizations");
	addSubSchemaPrefixTranslations<ServerKit::HttpServerSchema>(apiServer.translator,
		"api_server_");
	apiServer.translator.finalize();
	addSubSchema(apiServer.schema, apiServer.translator);

	apiServerKit.translator.setPrefixAndFinalize("api_server_");
	addSubSchema(apiServerKit.schema, apiServerKit.translator);
	erase("api_server_secure_mode_password");
}

// The single-application keys are the core's own (the sub-schema is not
// imported: its validators apply to single-application mode only).
void
Schema::addSingleAppModeKeys() {
	// The translator is set up all the same, so that core keys can be mapped to the component's:
	// single_app_mode_app_type becomes app_type. The names added below must therefore be this
	// prefix plus the component's key.
	controllerSingleAppMode.translator.setPrefixAndFinalize("single_app_mode_");
	addWithDynamicDefault("single_app_mode_app_root", STRING_TYPE,
		READ_ONLY_FLAG | CACHED_DEFAULT_FLAG, ControllerSingleAppModeSchema::getDefaultAppRoot);
	// These three have no default and stay null until set. validateMultiAppMode() and
	// initializeSingleAppMode() rely on that null to tell that an option was not given.
	add("single_app_mode_app_type", STRING_TYPE, READ_ONLY_FLAG);
	add("single_app_mode_startup_file", STRING_TYPE, READ_ONLY_FLAG);
	add("single_app_mode_app_start_command", STRING_TYPE, READ_ONLY_FLAG);
}

void
Schema::replaceControllerKeys() {
	override("instance_dir", STRING_TYPE, READ_ONLY_FLAG);
	override("multi_app", BOOLEAN_TYPE, READ_ONLY_FLAG, false);
	// Both default functions read controller_addresses, which addOwnKeys() registers only later.
	// That works because they are called with a store, not while the schema is being built.
	overrideWithDynamicDefault("default_server_name", STRING_TYPE, OPTIONAL,
		getDefaultServerName);
	overrideWithDynamicDefault("default_server_port", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		getDefaultServerPort);
}

void
Schema::addOwnKeys() {
	Json::Value emptyArray(Json::arrayValue);

	add("corvane_root", STRING_TYPE, REQUIRED_FLAG | READ_ONLY_FLAG);
	addWithDynamicDefault("spawn_dir", STRING_TYPE, READ_ONLY_FLAG | CACHED_DEFAULT_FLAG,
		getDefaultSpawnDir);
	add("config_manifest", OBJECT_TYPE, READ_ONLY_FLAG);
	add("pid_file", STRING_TYPE, READ_ONLY_FLAG);
	add("web_server_version", STRING_TYPE, READ_ONLY_FLAG);
	add("oom_score", STRING_TYPE, READ_ONLY_FLAG);
	addWithDynamicDefault("controller_threads", UNSIGNED_INTEGER_TYPE, READ_ONLY_FLAG,
		getDefaultThreads);
	add("max_pool_size", UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_MAX_POOL_SIZE);
	add("pool_idle_time", UNSIGNED_INTEGER_TYPE, OPTIONAL, DEFAULT_POOL_IDLE_TIME);
	add("pool_selfchecks", BOOLEAN_TYPE, OPTIONAL, false);
	// The two backoff keys are checked against each other: raising the initial value to 90 while
	// the maximum keeps its default of 60 is refused.
	add("spawn_failure_backoff_initial", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_SPAWN_FAILURE_BACKOFF_INITIAL);
	add("spawn_failure_backoff_max", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_SPAWN_FAILURE_BACKOFF_MAX);
	add("max_saved_error_pages", UNSIGNED_INTEGER_TYPE, OPTIONAL,
		DEFAULT_MAX_SAVED_ERROR_PAGES);
	add("prestart_urls", ARRAY_OF_STRINGS_TYPE, READ_ONLY_FLAG, emptyArray);
	// ANY_TYPE admits both a string and an object, which leaves the check of its shape to
	// validateControllerSecureHeadersPassword().
	add("controller_secure_headers_password", ANY_TYPE, SECRET_FLAG);
	add("controller_socket_backlog", UNSIGNED_INTEGER_TYPE, READ_ONLY_FLAG,
		DEFAULT_CONTROLLER_SOCKET_BACKLOG);
	add("controller_addresses", ARRAY_OF_STRINGS_TYPE, READ_ONLY_FLAG,
		getDefaultControllerAddresses());
	add("api_server_addresses", ARRAY_OF_STRINGS_TYPE, READ_ONLY_FLAG, emptyArray);
	add("controller_cpu_affine", BOOLEAN_TYPE, READ_ONLY_FLAG, false);
	add("file_descriptor_ulimit", UNSIGNED_INTEGER_TYPE, READ_ONLY_FLAG, 0);
	add("hook_attached_process", STRING_TYPE, READ_ONLY_FLAG);
	add("hook_detached_process", STRING_TYPE, READ_ONLY_FLAG);
	add("hook_spawn_failed", STRING_TYPE, READ_ONLY_FLAG);
	add("hook_queue_full_error", STRING_TYPE, READ_ONLY_FLAG);
}


Json::Value
Schema::getDefaultServerName(const Store &store) {
	string host;
	unsigned short port;
	if (firstTcpControllerAddress(store, host, port)) {
		return host;
	}
	return DEFAULT_SERVER_NAME;
}

Json::Value
Schema::getDefaultServerPort(const Store &store) {
	string host;
	unsigned short port;
	if (firstTcpControllerAddress(store, host, port)) {
		return (Json::UInt) port;
	}
	return DEFAULT_SERVER_PORT;
}

Json::Value
Schema::getDefaultSpawnDir(const Store &) {
	return getSystemTempDir();
}

Json::Value
Schema::getDefaultThreads(const Store &) {
	return getDefaultThreadCount();
}

Json::Value
Schema::getDefaultControllerAddresses() {
	Json::Value result(Json::arrayValue);
	result.append(DEFAULT_CONTROLLER_ADDRESS);
	return result;
}


void
Schema::validateMultiAppMode(const Store &store, vector<Error> &errors) {
	if (!isMultiApp(store)) {
		return;
	}
	// single_app_mode_app_root is not in this list: it has a dynamic default, so a non-null value
	// would not show that somebody set it.
	refuseInMultiAppMode(store, "single_app_mode_app_type", errors);
	refuseInMultiAppMode(store, "single_app_mode_startup_file", errors);
	refuseInMultiAppMode(store, "single_app_mode_app_start_command", errors);
}

void
Schema::validateSingleAppMode(const WrapperRegistry::Registry *registry, const Store &store,
	vector<Error> &errors)
{
	if (isMultiApp(store)) {
		return;
	}
	ControllerSingleAppModeSchema::validateAppType("single_app_mode_app_type", registry,
		store, errors);
}

// The branches form a chain, so at most one error is reported, and each test relies on the one
// before: isMember() needs an object, and the type of the path matters only once it exists.
void
Schema::validateControllerSecureHeadersPassword(const Store &store, vector<Error> &errors) {
	Json::Value password = store["controller_secure_headers_password"];
	if (password.isNull() || password.isString()) {
		return;
	} else if (!password.isObject()) {
		errors.push_back(Error("'{{controller_secure_headers_password}}' must be a string"
			" or an object"));
	} else if (!password.isMember("path")) {
		errors.push_back(Error("If '{{controller_secure_headers_password}}' is an object,"
			" then it must contain a 'path' option"));
	} else if (!password["path"].isString()) {
		errors.push_back(Error("If '{{controller_secure_headers_password}}' is an object,"
			" then its 'path' option must be a string"));
	}
}

void
Schema::validateApplicationPool(const Store &store, vector<Error> &errors) {
	// The convertibility test also keeps out negative numbers, for which asUInt() would throw.
	if (store["max_pool_size"].isConvertibleTo(Json::uintValue)
		&& store["max_pool_size"].asUInt() == 0)
	{
		errors.push_back(Error("'{{max_pool_size}}' must be at least 1"));
	}
	Json::Value initial = store["spawn_failure_backoff_initial"];
	Json::Value max = store["spawn_failure_backoff_max"];
	if (initial.isConvertibleTo(Json::uintValue) && max.isConvertibleTo(Json::uintValue)
		&& max.asUInt() < initial.asUInt())
	{
		errors.push_back(Error("'{{spawn_failure_backoff_max}}' may not be less than"
			" '{{spawn_failure_backoff_initial}}'"));
	}
}

void
Schema::validateController(const Store &store, vector<Error> &errors) {
	if (store["controller_threads"].isConvertibleTo(Json::uintValue)
		&& store["controller_threads"].asUInt() == 0)
	{
		errors.push_back(Error("'{{controller_threads}}' must be at least 1"));
	}
}

void
Schema::validateAddresses(const Store &store, vector<Error> &errors) {
	Json::Value addresses = store["controller_addresses"];
	// The controller list must hold 1 to 4 addresses, the API server list 0 to 4.
	if (addresses.isArray() && addresses.empty()) {
		errors.push_back(Error("'{{controller_addresses}}' must contain at least 1 item"));
	} else {
		checkAddressCount(store, "controller_addresses", errors);
	}
	checkAddressCount(store, "api_server_addresses", errors);
}


Json::Value
Schema::normalizeSingleAppMode(const Json::Value &effectiveValues) {
	// Reads without the validators' convertibility tests, so the values must already have passed
	// their type checks; asBool() would throw on a string.
	if (effectiveValues["multi_app"].asBool()) {
		return Json::Value(Json::nullValue);
	}
	Json::Value result(Json::objectValue);
	result["single_app_mode_app_root"] = absolutizePath(
		effectiveValues["single_app_mode_app_root"].asString());
	// A missing startup file is left out of the result rather than turned into a path, because
	// findStartupFile() takes the null as its cue to use the type's default.
	if (!effectiveValues["single_app_mode_startup_file"].isNull()) {
		result["single_app_mode_startup_file"] = absolutizePath(
			effectiveValues["single_app_mode_startup_file"].asString());
	}
	return result;
}

Json::Value
Schema::normalizeServerSoftware(const Json::Value &effectiveValues) {
	string serverSoftware = effectiveValues["server_software"].asString();
	// The search makes the step repeatable: "Foo" becomes "Foo Halvern_Corvane/" plus the version,
	// and a second pass finds the name and appends nothing. It is case-sensitive.
	if (serverSoftware.find("Halvern_Corvane") == string::npos
		&& serverSoftware.find("Quillow") == string::npos)
	{
		serverSoftware.append(SERVER_SOFTWARE_SUFFIX);
	}
	Json::Value result(Json::objectValue);
	result["server_software"] = serverSoftware;
	return result;
}

} // namespace Core
