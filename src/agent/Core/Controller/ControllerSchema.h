// Core::ControllerSchema: the configuration keys of one request controller
// (the HTTP server's keys plus the controller's own), with their defaults
// and validators. Many "default_*" keys are the defaults that per-application
// secure headers override.
//
// Built and finalized by its constructor, once at start-up; read-only
// afterwards and usable from any thread.
#ifndef _CORVANE_CORE_CONTROLLER_CONTROLLER_SCHEMA_H_
#define _CORVANE_CORE_CONTROLLER_CONTROLLER_SCHEMA_H_

#include <vector>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <ServerKit/HttpServerConfig.h>

namespace Core {

// Defaults that the core's help text prints as well.
extern const char DEFAULT_APP_USER[];
extern const char DEFAULT_APP_ENVIRONMENT[];
extern const char DEFAULT_SPAWN_METHOD[];
extern const char DEFAULT_STICKY_SESSIONS_COOKIE_NAME[];
const unsigned int DEFAULT_STAT_THROTTLE_RATE = 10;
const unsigned int DEFAULT_MIN_INSTANCES = 1;
const unsigned int DEFAULT_MAX_PRELOADER_IDLE_TIME = 300;
const unsigned int DEFAULT_MAX_REQUEST_QUEUE_SIZE = 100;
const unsigned int DEFAULT_RESPONSE_BUFFER_HIGH_WATERMARK = 128 * 1024 * 1024;
// The largest request body that is buffered before checkout (the "B"
// flag); 0 for no limit.
const unsigned int DEFAULT_MAX_REQUEST_BODY_BUFFER_SIZE = 1024 * 1024 * 1024;

class ControllerSchema: public ServerKit::HttpServerSchema {
public:
	ControllerSchema();

	// Validator: "benchmark_mode" must name a mode (the schema also checks
	// "integration_mode" with ConfigKit's validator).
	static void validate(const ConfigKit::Store &store, std::vector<ConfigKit::Error> &errors);
	// The primary group of "default_user" (its number when the group has no
	// entry). Throws ConfigurationException "The user that CorvaneDefaultUser
	// refers to, '<user>', does not exist." when there is no such user.
	static Json::Value inferDefaultValueForDefaultGroup(const ConfigKit::Store &store);

private:
	void addServerKeys();
	void addDefaultKeys();
};

} // namespace Core

#endif
