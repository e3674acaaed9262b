// The name of an API server's client for log lines, through the server's
// own getClientName(client, buffer, size), which a derived server overrides
// (and so hides the base server's other forms). On the loop thread, or
// wherever the server allows names to be formatted.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_CLIENT_NAME_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_CLIENT_NAME_H_

#include <algorithm>
#include <string>

namespace ApiServerUtils {

template<typename ApiServer, typename Client>
inline std::string
apiServerClientName(const ApiServer *server, const Client *client) {
	char buffer[128];
	unsigned int size = server->getClientName(client, buffer, sizeof(buffer));
	return std::string(buffer, std::min<std::size_t>(size, sizeof(buffer) - 1));
}

} // namespace ApiServerUtils

#endif
