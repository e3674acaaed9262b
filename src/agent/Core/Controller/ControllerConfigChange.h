// Core::ControllerConfigChangeRequest: one controller's share of a live
// configuration change. The HTTP server's part carries the new store; the
// controller adds its own realised records, built by the prepare step and
// holding the old records after the commit, until the request is deleted.
#ifndef _CORVANE_CORE_CONTROLLER_CONTROLLER_CONFIG_CHANGE_H_
#define _CORVANE_CORE_CONTROLLER_CONTROLLER_CONFIG_CHANGE_H_

#include <memory>
#include <ServerKit/HttpServerConfig.h>
#include "Core/Controller/ControllerConfig.h"

namespace Core {

struct ControllerConfigChangeRequest: public ServerKit::HttpServerConfigChangeRequest {
	std::unique_ptr<ControllerMainConfig> mainConfig;
	ControllerRequestConfigPtr requestConfig;
};

} // namespace Core

#endif
