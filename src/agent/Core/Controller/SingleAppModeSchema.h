// Core::ControllerSingleAppModeSchema: the four keys that describe the one
// application a controller serves in single-application mode ("app_root",
// "app_type", "startup_file", "app_start_command"), their validators and
// the normalizers that make the paths absolute.
//
// Built and finalized by its constructor, once at start-up; read-only
// afterwards and usable from any thread. Keeps the registry pointer, so the
// registry must outlive it.
#ifndef _CORVANE_CORE_CONTROLLER_SINGLE_APP_MODE_SCHEMA_H_
#define _CORVANE_CORE_CONTROLLER_SINGLE_APP_MODE_SCHEMA_H_

#include <string>
#include <vector>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>

namespace WrapperRegistry {
	class Registry;
}

namespace Core {

class ControllerSingleAppModeSchema: public ConfigKit::Schema {
public:
	// `registry` may be null: application types are then not checked.
	// REQUIRES: a non-null registry is finalized.
	explicit ControllerSingleAppModeSchema(const WrapperRegistry::Registry *registry);

	// The current working directory. Throws SystemException "Unable to
	// obtain current working directory".
	static Json::Value getDefaultAppRoot(const ConfigKit::Store &store);
	static void validateAppTypeOrAppStartCommandSet(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	// When `key` is set and a registry is given, the type must be a language
	// or alias that the registry knows; the error lists its languages.
	static void validateAppType(const std::string &key,
		const WrapperRegistry::Registry *registry, const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
	// Each returns the absolute form of its path (against the current
	// directory), or null when the path is unset.
	static Json::Value normalizeAppRoot(const Json::Value &effectiveValues);
	static Json::Value normalizeStartupFile(const Json::Value &effectiveValues);
};

} // namespace Core

#endif
