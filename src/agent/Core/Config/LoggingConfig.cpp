/*
 * Copies the logging settings and overrides one of them, leaving the caller's object unchanged.
 */
#include "Core/Config/LoggingConfig.h"

namespace Core {

Json::Value
manipulateLoggingKitConfig(const Json::Value &config) {
	Json::Value result = config;
	result["buffer_logs"] = false;
	return result;
}

} // namespace Core
