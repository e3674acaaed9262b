/*
 * Names a BaseServer::ServerState by its number; reordering that enum means renumbering these
 * cases.
 */
#include <ServerKit/Server.h>

namespace ServerKit {

const char *
getServerStateString(unsigned int state) {
	switch (state) {
	case 0:
		return "ACTIVE";
	case 1:
		return "TOO_MANY_FDS";
	case 2:
		return "SHUTTING_DOWN";
	case 3:
		return "FINISHED_SHUTDOWN";
	default:
		return "UNKNOWN";
	}
}

} // namespace ServerKit
