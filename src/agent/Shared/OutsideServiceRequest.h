// Pieces shared by the two clients of the maker's outside services (the
// security update checker and the telemetry collector): the libcurl sink
// that collects a response body and the JSON parse of an answer. Stateless;
// any thread.
#ifndef _CORVANE_AGENT_SHARED_OUTSIDE_SERVICE_REQUEST_H_
#define _CORVANE_AGENT_SHARED_OUTSIDE_SERVICE_REQUEST_H_

#include <cstddef>
#include <string>
#include <json/json.h>
#include <StaticString.h>

namespace OutsideServices {

// A CURLOPT_WRITEFUNCTION that appends to the std::string given as
// CURLOPT_WRITEDATA.
size_t appendToStringCallback(char *data, size_t size, size_t count, void *userData);

// Parses `text` as one JSON document. On failure returns false with the
// parser's messages in `errors`.
bool parseJsonText(const StaticString &text, Json::Value &result, std::string &errors);

} // namespace OutsideServices

#endif
