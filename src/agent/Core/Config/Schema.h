// Core::Schema: everything the core agent can be configured with: its own
// keys and, under translated names, the keys of the components it runs
// (logging kit, request controllers, the server-kit contexts of the
// controller threads and of the API server, security update checker,
// telemetry collector, API server). The watchdog builds one as well, to
// import the core's keys into its own schema.
//
// Each component's schema and its key translator are kept in a container
// member, for building the component from the core's store and for live
// configuration changes. Translating goes from the core's key to the
// component's key. Built and finalized by its constructor, once per
// process; immutable afterwards and readable from any thread. Keeps the
// registry pointer, which must outlive it.
#ifndef _CORVANE_CORE_CONFIG_SCHEMA_H_
#define _CORVANE_CORE_CONFIG_SCHEMA_H_

#include <string>
#include <vector>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <LoggingKit/Config.h>
#include <ServerKit/Config.h>
#include "Core/ApiServer/ApiServerSchema.h"
#include "Core/Controller/ControllerSchema.h"
#include "Core/Controller/SingleAppModeSchema.h"
#include "Core/Telemetry/TelemetryCollectorSchema.h"
#include "Shared/SecurityUpdateCheckerSchema.h"

namespace WrapperRegistry {
	class Registry;
}

namespace Core {

// Defaults that the core's help text prints as well.
extern const char DEFAULT_CONTROLLER_ADDRESS[];
const unsigned int DEFAULT_MAX_POOL_SIZE = 6;
const unsigned int DEFAULT_POOL_IDLE_TIME = 300;
// Seconds.
const unsigned int DEFAULT_SPAWN_FAILURE_BACKOFF_INITIAL = 1;
const unsigned int DEFAULT_SPAWN_FAILURE_BACKOFF_MAX = 60;
const unsigned int DEFAULT_MAX_SAVED_ERROR_PAGES = 100;
const unsigned int DEFAULT_CONTROLLER_SOCKET_BACKLOG = 2048;
// The most listening endpoints of one server, and so of each address list.
const unsigned int MAX_SERVER_ADDRESSES = 4;

// The hardware concurrency, at least 1. Computed on the first call and the
// same for the rest of the process, so that the thread count and everything
// sized by it agree. Any thread.
unsigned int getDefaultThreadCount();

class Schema: public ConfigKit::Schema {
public:
	template<typename SchemaType, typename TranslatorType>
	struct SubschemaContainer {
		SchemaType schema;
		TranslatorType translator;
	};

	struct ControllerSingleAppModeSubschemaContainer {
		ControllerSingleAppModeSchema schema;
		ConfigKit::PrefixTranslator translator;

		explicit ControllerSingleAppModeSubschemaContainer(
			const WrapperRegistry::Registry *registry)
			: schema(registry)
			{ }
	};

	SubschemaContainer<LoggingKit::Schema, ConfigKit::TableTranslator> loggingKit;
	SubschemaContainer<ControllerSchema, ConfigKit::TableTranslator> controller;
	ControllerSingleAppModeSubschemaContainer controllerSingleAppMode;
	SubschemaContainer<ServerKit::Schema, ConfigKit::PrefixTranslator> controllerServerKit;
	SubschemaContainer<SecurityUpdateCheckerSchema, ConfigKit::PrefixTranslator> securityUpdateChecker;
	SubschemaContainer<TelemetryCollectorSchema, ConfigKit::PrefixTranslator> telemetryCollector;
	SubschemaContainer<ApiServer::Schema, ConfigKit::TableTranslator> apiServer;
	SubschemaContainer<ServerKit::Schema, ConfigKit::PrefixTranslator> apiServerKit;

	// `registry` may be null: application types are then not checked.
	// REQUIRES: a non-null registry is finalized.
	explicit Schema(const WrapperRegistry::Registry *registry);
	virtual ~Schema();

	// Dynamic defaults. The server name and port come from the first
	// controller address when it is a TCP one, else "localhost" and 80.
	static Json::Value getDefaultServerName(const ConfigKit::Store &store);
	static Json::Value getDefaultServerPort(const ConfigKit::Store &store);
	static Json::Value getDefaultSpawnDir(const ConfigKit::Store &store);
	static Json::Value getDefaultThreads(const ConfigKit::Store &store);
	static Json::Value getDefaultControllerAddresses();

	// Validators, run in this order.
	static void validateMultiAppMode(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	static void validateSingleAppMode(const WrapperRegistry::Registry *registry,
		const ConfigKit::Store &store, std::vector<ConfigKit::Error> &errors);
	static void validateControllerSecureHeadersPassword(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	static void validateApplicationPool(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	static void validateController(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	static void validateAddresses(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);

	// Normalizers: absolute single-application paths (single-application
	// mode only), and a server software text that names this product.
	static Json::Value normalizeSingleAppMode(const Json::Value &effectiveValues);
	static Json::Value normalizeServerSoftware(const Json::Value &effectiveValues);

private:
	void importSubschemas();
	void replaceControllerKeys();
	void addOwnKeys();
	void addSingleAppModeKeys();
};

// Adds "<prefix>k" -> "k" to `translator` for every key k of a schema of
// class T (built for the occasion).
template<typename T>
void
addSubSchemaPrefixTranslations(ConfigKit::TableTranslator &translator,
	const std::string &prefix)
{
	T schema;
	std::vector<std::string> keys = schema.inspect().getMemberNames();
	for (const std::string &key : keys) {
		translator.add(prefix + key, key);
	}
}

} // namespace Core

#endif
