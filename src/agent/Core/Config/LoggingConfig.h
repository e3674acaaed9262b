// How the core adjusts the logging configuration it hands to the logging
// kit, at start-up and in every live configuration change. Any thread.
#ifndef _CORVANE_CORE_LOGGING_CONFIG_H_
#define _CORVANE_CORE_LOGGING_CONFIG_H_

#include <json/json.h>

namespace Core {

// A copy of `config` with "buffer_logs" false: the core never buffers its
// log, so that nothing is lost when it ends abruptly.
Json::Value manipulateLoggingKitConfig(const Json::Value &config);

} // namespace Core

#endif
