// Client log lines from the controller's static callbacks (libev watchers,
// channel callbacks, posted commands), which reach the controller through a
// pointer instead of `this`. Same form as SKC_LOG: "[Client <name>] ".
#ifndef _CORVANE_CORE_CONTROLLER_STATIC_CALLBACK_LOGGING_H_
#define _CORVANE_CORE_CONTROLLER_STATIC_CALLBACK_LOGGING_H_

#include <LoggingKit/Logging.h>

#define SKC_LOG_FROM(server, level, client, expr) \
	P_LOG(level, "[Client " << (server)->clientLogName(client) << "] " << expr)

#endif
