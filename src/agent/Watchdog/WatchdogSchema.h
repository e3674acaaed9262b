// Watchdog::Schema: every key that the watchdog can be configured with, by
// options (Watchdog/WatchdogOptions.h) or by the JSON document on the
// feedback channel. It holds three kinds of keys:
//   - all keys of the core's schema (Core/Config/Schema.h), so that one
//     configuration serves both agents; the core's "api_server_" keys,
//     "pid_file" and "file_descriptor_ulimit" carry "core_" before their
//     names, and "instance_dir", "oom_score" and
//     "watchdog_fd_passing_password" are absent (the watchdog computes them
//     for the core);
//   - the keys of the watchdog's API server and of its server-kit context,
//     under the prefix "watchdog_api_server_";
//   - the watchdog's own keys, among them the extra addresses
//     ("controller_addresses", "watchdog_api_server_addresses"; with
//     "core_api_server_addresses" at most MAX_EXTRA_ADDRESSES each, after the
//     socket that the watchdog always adds in the instance directory).
//
// The containers hold each component's schema and the translator from the
// watchdog's key to the component's key, for building the component's
// configuration from the watchdog's store. Built and finalized by its
// constructor, once per process; immutable afterwards and readable from any
// thread. Keeps the registry pointer, which must outlive it.
#ifndef _CORVANE_WATCHDOG_WATCHDOG_SCHEMA_H_
#define _CORVANE_WATCHDOG_WATCHDOG_SCHEMA_H_

#include <string>
#include <vector>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <ServerKit/Config.h>
#include "Core/Config/Schema.h"
#include "Watchdog/ApiServerSchema.h"

namespace WrapperRegistry {
	class Registry;
}

namespace Watchdog {

// The most extra addresses of each address key: a server listens on at most
// Core::MAX_SERVER_ADDRESSES endpoints, and the first is the watchdog's own
// socket in the instance directory.
const unsigned int MAX_EXTRA_ADDRESSES = Core::MAX_SERVER_ADDRESSES - 1;
// The length of the default secure-headers password.
const unsigned int DEFAULT_PASSWORD_SIZE = 24;

class Schema: public ConfigKit::Schema {
public:
	struct CoreSubschemaContainer {
		Core::Schema schema;
		ConfigKit::TableTranslator translator;

		explicit CoreSubschemaContainer(const WrapperRegistry::Registry *registry)
			: schema(registry)
			{ }
	};

	template<typename SchemaType, typename TranslatorType>
	struct SubschemaContainer {
		SchemaType schema;
		TranslatorType translator;
	};

	CoreSubschemaContainer core;
	SubschemaContainer<ApiServer::Schema, ConfigKit::TableTranslator> apiServer;
	SubschemaContainer<ServerKit::Schema, ConfigKit::PrefixTranslator> apiServerKit;

	// `registry` may be null: application types are then not checked.
	// REQUIRES: a non-null registry is finalized.
	explicit Schema(const WrapperRegistry::Registry *registry);
	virtual ~Schema();

	// Adds newPrefix + k -> k to `translator` for every key k of `schema`
	// that begins with `prefix`.
	static void addPrefixTranslationsForKeysThatStartWith(const ConfigKit::Schema &schema,
		ConfigKit::TableTranslator &translator, const std::string &prefix,
		const std::string &newPrefix);

	// Dynamic defaults. The password is 24 random letters and digits, and
	// kept in the store once read; "user" is null with user switching, else
	// "default_user"; the directories are the system temporary directory.
	static Json::Value dummyDefaultValueGetter(const ConfigKit::Store &store);
	static Json::Value getDefaultControllerSecureHeadersPassword(
		const ConfigKit::Store &store);
	static Json::Value getDefaultUser(const ConfigKit::Store &store);
	static Json::Value getDefaultInstanceRegistryDir(const ConfigKit::Store &store);
	static Json::Value getDefaultSpawnDir(const ConfigKit::Store &store);

	// Validators. The address counts replace the core's own address check,
	// which is not imported: its keys hold only the extras here.
	static void validateAddresses(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	// In multi-application mode the core must get a password: "-" (send
	// none) and "" are refused.
	static void validateSecureHeadersPassword(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);

	// Makes "instance_registry_dir", "spawn_dir" and a non-null
	// "watchdog_pid_file" absolute, against the current directory.
	static Json::Value normalizePaths(const Json::Value &effectiveValues);

private:
	void importCoreSchema();
	void importApiServerSchemas();
	void replaceControllerKeys();
	void addOwnKeys();
};

} // namespace Watchdog

#endif
