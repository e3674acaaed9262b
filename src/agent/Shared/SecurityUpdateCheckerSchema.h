// The configuration keys of the security update checker, in a header of
// their own so that the core's schema can embed them without the checker.
// `SecurityUpdateChecker::Schema` (Shared/SecurityUpdateChecker.h) is this
// type.
//
// Keys: "disabled" (boolean, false), "url" (string, the build's default
// check URL), "proxy_url" (string, secret), "certificate_path" (string),
// "interval" (unsigned, 86400, 43200 to 604800 seconds),
// "server_identifier" (string, required) and "web_server_version"
// (string). Finalized on construction; immutable afterwards.
#ifndef _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_SCHEMA_H_
#define _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_SCHEMA_H_

#include <vector>
#include <ConfigKit/ConfigKit.h>

namespace SecurityUpdateCheckerKeys {
	extern const char DISABLED[];
	extern const char URL[];
	extern const char PROXY_URL[];
	extern const char CERTIFICATE_PATH[];
	extern const char INTERVAL[];
	extern const char SERVER_IDENTIFIER[];
	extern const char WEB_SERVER_VERSION[];

	const unsigned int DEFAULT_INTERVAL = 86400;
	const unsigned int MIN_INTERVAL = 43200;
	const unsigned int MAX_INTERVAL = 604800;
}

// The check URL compiled in (CMake cache variable
// CORVANE_SECURITY_UPDATE_CHECK_URL).
extern const char DEFAULT_SECURITY_UPDATE_CHECK_URL[];

class SecurityUpdateCheckerSchema: public ConfigKit::Schema {
public:
	SecurityUpdateCheckerSchema();

	// "'{{interval}}' must be between 43200 and 604800" when outside.
	static void validateInterval(const ConfigKit::Store &store,
		std::vector<ConfigKit::Error> &errors);
};

#endif
