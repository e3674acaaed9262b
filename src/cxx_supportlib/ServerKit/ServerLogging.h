// Log statements of server kit servers, for use inside member functions of
// BaseServer and its descendants. Server-wide lines begin "[<server name>] ",
// lines about one client "[Client <client name>] "; names are formatted only
// when the line's level passes.
#ifndef _CORVANE_SERVER_KIT_SERVER_LOGGING_H_
#define _CORVANE_SERVER_KIT_SERVER_LOGGING_H_

#include <LoggingKit/Logging.h>

#define SKS_LOG(level, expr) \
	P_LOG(level, "[" << this->getServerName() << "] " << expr)
#define SKS_ERROR(expr)  SKS_LOG(::LoggingKit::ERROR, expr)
#define SKS_WARN(expr)   SKS_LOG(::LoggingKit::WARN, expr)
#define SKS_NOTICE(expr) SKS_LOG(::LoggingKit::NOTICE, expr)
#define SKS_INFO(expr)   SKS_LOG(::LoggingKit::INFO, expr)
#define SKS_DEBUG(expr)  SKS_LOG(::LoggingKit::DEBUG, expr)
#define SKS_DEBUG3(expr) SKS_LOG(::LoggingKit::DEBUG3, expr)

#define SKC_LOG_AT(level, client, file, line, expr) \
	P_LOG_AT(level, file, line, "[Client " << this->clientLogName(client) << "] " << expr)
#define SKC_LOG(level, client, expr) SKC_LOG_AT(level, client, __FILE__, __LINE__, expr)
#define SKC_WARN(client, expr)   SKC_LOG(::LoggingKit::WARN, client, expr)
#define SKC_DEBUG(client, expr)  SKC_LOG(::LoggingKit::DEBUG, client, expr)
#define SKC_DEBUG2(client, expr) SKC_LOG(::LoggingKit::DEBUG2, client, expr)
#define SKC_DEBUG3(client, expr) SKC_LOG(::LoggingKit::DEBUG3, client, expr)

#endif
