// The logging kit: log statements, the logging context with its
// configuration, and application output logging.
#ifndef _CORVANE_LOGGING_KIT_LOGGING_KIT_H_
#define _CORVANE_LOGGING_KIT_LOGGING_KIT_H_

#include <LoggingKit/Logging.h>
#include <LoggingKit/Config.h>
#include <LoggingKit/Context.h>
#include <LoggingKit/AppOutput.h>

#endif /* _CORVANE_LOGGING_KIT_LOGGING_KIT_H_ */
