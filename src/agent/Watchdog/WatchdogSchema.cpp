/*
 * Builds one flat key space out of the core's, the API server's and the server kit's schemas plus
 * the watchdog's own keys. The constructor runs the steps in a fixed order: import the component
 * schemas under translated names, override some imported keys, add the own ones, then attach the
 * validators and the normalizer and finalize. Each translator is filled and finalized before its
 * schema is imported through it, and stays in its container for translating back later. Validators
 * add to an error list instead of throwing, and the normalizer returns only the keys it rewrites.
 */
#include "Watchdog/WatchdogSchema.h"

#include <boost/algorithm/string/predicate.hpp>

#include <FileTools/PathManip.h>
#include <RandomGenerator.h>
#include <Utils.h>

namespace Watchdog {

using namespace std;
using namespace ConfigKit;

namespace {

const char API_SERVER_PREFIX[] = "watchdog_api_server_";

// Validators also see values that failed their type checks.
bool
isTrue(const Store &store, const char *key) {
	// asBool() throws on a string or an array, hence the convertibility test first. Null and
	// unconvertible values both count as false.
	Json::Value value = store[key];
	return value.isConvertibleTo(Json::booleanValue) && value.asBool();
}

void
checkExtraAddressCount(const Store &store, const char *key, vector<Error> &errors) {
	Json::Value addresses = store[key];
	// Null or a value of another type passes, as only arrays have items to count.
	if (addresses.isArray() && addresses.size() > MAX_EXTRA_ADDRESSES) {
		errors.push_back(Error("'{{" + string(key) + "}}' may contain at most "
			+ std::to_string(MAX_EXTRA_ADDRESSES) + " items"));
	}
}

void
absolutizeMember(const Json::Value &effectiveValues, const char *key, Json::Value &result) {
	const Json::Value &path = effectiveValues[key];
	// A null path gets no member in the result. Without this test jsoncpp would turn null into ""
	// and an unset path would be made absolute.
	if (path.isString()) {
		result[key] = absolutizePath(path.asString());
	}
}

} // namespace


Schema::Schema(const WrapperRegistry::Registry *registry)
	: core(registry)
{
	// The imports come first because replaceControllerKeys() overrides keys that
	// importCoreSchema() brings in.
	importCoreSchema();
	importApiServerSchemas();
	replaceControllerKeys();
	addOwnKeys();

	addValidator(validateAddresses);
	addValidator(validateSecureHeadersPassword);
	addNormalizer(normalizePaths);
	finalize();
}

Schema::~Schema() { }

// The core's address check is left out: "controller_addresses" and
// "core_api_server_addresses" hold only the extras after the watchdog's own
// socket, which validateAddresses limits instead.
void
Schema::importCoreSchema() {
	// The new prefix goes in front of the old one, which stays: "api_server_addresses" becomes
	// "core_api_server_addresses".
	addPrefixTranslationsForKeysThatStartWith(core.schema, core.translator, "api_server_",
		"core_");
	core.translator.add("core_pid_file", "pid_file");
	core.translator.add("core_file_descriptor_ulimit", "file_descriptor_ulimit");
	core.translator.finalize();
	vector<ValidatorFunction> ownChecks(1, Core::Schema::validateAddresses);
	addSubSchema(core.schema, core.translator, ownChecks);

	// Erased from the merged schema only. core.schema still has these keys, so their values must
	// reach the core by another way than this store, as "oom_score" does through subAgentConfig.
	erase("instance_dir");
	erase("oom_score");
	erase("watchdog_fd_passing_password");
}

void
Schema::importApiServerSchemas() {
	Core::addSubSchemaPrefixTranslations<ServerKit::HttpServerSchema>(apiServer.translator,
		API_SERVER_PREFIX);
	apiServer.translator.add(string(API_SERVER_PREFIX) + "authorizations", "authorizations");
	apiServer.translator.finalize();
	addSubSchema(apiServer.schema, apiServer.translator);
	erase("fd_passing_password");

	apiServerKit.translator.setPrefixAndFinalize(API_SERVER_PREFIX);
	addSubSchema(apiServerKit.schema, apiServerKit.translator);
	// Erased under its prefixed name, since the prefix translator renames every key of this
	// schema.
	erase(string(API_SERVER_PREFIX) + "secure_mode_password");
}

void
Schema::replaceControllerKeys() {
	// With a null default, an unset "controller_addresses" reads as null, not as an empty array
	// like "watchdog_api_server_addresses".
	overrideWithDynamicDefault("controller_addresses", ARRAY_OF_STRINGS_TYPE, READ_ONLY_FLAG,
		dummyDefaultValueGetter);
	overrideWithDynamicDefault("controller_pid_file", STRING_TYPE, READ_ONLY_FLAG,
		dummyDefaultValueGetter);
	// The cached default matters here: the getter draws a new random password on each call, so
	// uncached reads would disagree.
	overrideWithDynamicDefault("controller_secure_headers_password", STRING_TYPE,
		SECRET_FLAG | CACHED_DEFAULT_FLAG, getDefaultControllerSecureHeadersPassword);
}

void
Schema::addOwnKeys() {
	Json::Value emptyArray(Json::arrayValue);

	add("watchdog_pid_file", STRING_TYPE, READ_ONLY_FLAG);
	add("watchdog_pid_file_autodelete", BOOLEAN_TYPE, OPTIONAL, true);
	add("watchdog_api_server_addresses", ARRAY_OF_STRINGS_TYPE, READ_ONLY_FLAG, emptyArray);
	add("setsid", BOOLEAN_TYPE, OPTIONAL, false);
	add("daemonize", BOOLEAN_TYPE, OPTIONAL, false);
	add("startup_report_file", STRING_TYPE, OPTIONAL);
	add("pidfiles_to_delete_on_exit", ARRAY_OF_STRINGS_TYPE, OPTIONAL, emptyArray);
	addWithDynamicDefault("user", STRING_TYPE, READ_ONLY_FLAG | CACHED_DEFAULT_FLAG,
		getDefaultUser);
	addWithDynamicDefault("instance_registry_dir", STRING_TYPE,
		READ_ONLY_FLAG | CACHED_DEFAULT_FLAG, getDefaultInstanceRegistryDir);
	// Replaces the core's key of the same meaning; the core gets it unchanged.
	addWithDynamicDefault("spawn_dir", STRING_TYPE, READ_ONLY_FLAG | CACHED_DEFAULT_FLAG,
		getDefaultSpawnDir);
	add("hook_before_watchdog_initialization", STRING_TYPE, OPTIONAL);
	add("hook_after_watchdog_initialization", STRING_TYPE, OPTIONAL);
	add("hook_before_watchdog_shutdown", STRING_TYPE, OPTIONAL);
	add("hook_after_watchdog_shutdown", STRING_TYPE, OPTIONAL);
}


void
Schema::addPrefixTranslationsForKeysThatStartWith(const ConfigKit::Schema &schema,
	TableTranslator &translator, const string &prefix, const string &newPrefix)
{
	vector<string> keys = schema.inspect().getMemberNames();
	for (const string &key : keys) {
		if (boost::starts_with(key, prefix)) {
			translator.add(newPrefix + key, key);
		}
	}
}


Json::Value
Schema::dummyDefaultValueGetter(const Store &) {
	return Json::Value(Json::nullValue);
}

Json::Value
Schema::getDefaultControllerSecureHeadersPassword(const Store &) {
	RandomGenerator randomGenerator;
	return randomGenerator.generateAsciiString(DEFAULT_PASSWORD_SIZE);
}

Json::Value
Schema::getDefaultUser(const Store &store) {
	// With "user_switching" false and "default_user" set to "web", an unset "user" reads as "web".
	if (isTrue(store, "user_switching")) {
		return Json::Value(Json::nullValue);
	}
	return store["default_user"];
}

Json::Value
Schema::getDefaultInstanceRegistryDir(const Store &) {
	return getSystemTempDir();
}

Json::Value
Schema::getDefaultSpawnDir(const Store &) {
	return getSystemTempDir();
}


void
Schema::validateAddresses(const Store &store, vector<Error> &errors) {
	// Each list is counted by itself, so one check can report up to three errors.
	checkExtraAddressCount(store, "controller_addresses", errors);
	checkExtraAddressCount(store, "core_api_server_addresses", errors);
	checkExtraAddressCount(store, "watchdog_api_server_addresses", errors);
}

void
Schema::validateSecureHeadersPassword(const Store &store, vector<Error> &errors) {
	if (!isTrue(store, "multi_app")) {
		return;
	}
	Json::Value password = store["controller_secure_headers_password"];
	// An unset password passes, because the store then yields the generated one.
	if (password.isString() && (password.asString().empty() || password.asString() == "-")) {
		errors.push_back(Error("If '{{multi_app}}' is set, then"
			" '{{controller_secure_headers_password}}' may not be empty or '-'"));
	}
}


Json::Value
Schema::normalizePaths(const Json::Value &effectiveValues) {
	// With "/srv" as current directory, "run" becomes "/srv/run". "startup_report_file" and
	// "pidfiles_to_delete_on_exit" stay as given; prepare() opens them before it calls
	// chdirToTmpDir().
	Json::Value result(Json::objectValue);
	absolutizeMember(effectiveValues, "instance_registry_dir", result);
	absolutizeMember(effectiveValues, "spawn_dir", result);
	absolutizeMember(effectiveValues, "watchdog_pid_file", result);
	return result;
}

} // namespace Watchdog
