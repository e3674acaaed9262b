// Core::ApiServer::Schema: the configuration keys of the core's
// administrative API server: the HTTP server's keys plus "instance_dir",
// "watchdog_fd_passing_password" (secret) and "authorizations" (secret; the
// API accounts, validated and normalized as Shared/ApiAccountUtils.h says).
//
// Finalized on construction; immutable afterwards, any thread may read it.
#ifndef _CORVANE_CORE_API_SERVER_SCHEMA_H_
#define _CORVANE_CORE_API_SERVER_SCHEMA_H_

#include <json/json.h>
#include <ServerKit/HttpServerConfig.h>

namespace Core {
namespace ApiServer {

class Schema: public ServerKit::HttpServerSchema {
public:
	Schema();

	// {"authorizations": every account in its normalized object form}.
	static Json::Value normalizeAuthorizations(const Json::Value &effectiveValues);
};

} // namespace ApiServer
} // namespace Core

#endif
