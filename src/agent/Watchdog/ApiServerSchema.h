// Watchdog::ApiServer::Schema: the configuration keys of the watchdog's
// administrative API server: the HTTP server's keys plus
// "fd_passing_password" (required, secret; the password that the log file
// descriptor route demands) and "authorizations" (secret; the API accounts,
// validated and normalized as Shared/ApiAccountUtils.h says).
//
// The watchdog's own schema (Watchdog/WatchdogSchema.h) embeds it under the
// prefix "watchdog_api_server_" and supplies "fd_passing_password" itself.
// Finalized on construction; immutable afterwards, any thread may read it.
#ifndef _CORVANE_WATCHDOG_API_SERVER_SCHEMA_H_
#define _CORVANE_WATCHDOG_API_SERVER_SCHEMA_H_

#include <ServerKit/HttpServerConfig.h>

namespace Watchdog {
namespace ApiServer {

class Schema: public ServerKit::HttpServerSchema {
public:
	Schema();
};

} // namespace ApiServer
} // namespace Watchdog

#endif
