// The telemetry service's answer to one report, checked: a pure function
// from status and body to what the collector does next, with the exact
// error text when the answer is not usable. Any thread.
#ifndef _CORVANE_AGENT_CORE_TELEMETRY_RESPONSE_H_
#define _CORVANE_AGENT_CORE_TELEMETRY_RESPONSE_H_

#include <string>

namespace Core {

struct TelemetryResponse {
	// Empty when the answer is usable; otherwise the error line to log.
	std::string error;
	bool dataProcessed;
	// Seconds until the next report; 0 for the normal interval. Held below
	// 2^32.
	unsigned int backoff;
	bool hasLogMessage;
	std::string logMessage;

	TelemetryResponse()
		: dataProcessed(false),
		  backoff(0),
		  hasLogMessage(false)
		{ }
};

// Only statuses 200, 400, 422 and 500 carry an answer; the body must then
// be a JSON object with a boolean "data_processed", and optionally an
// unsigned "backoff" and a string "log_message".
TelemetryResponse parseTelemetryResponse(long status, const std::string &body);

} // namespace Core

#endif
