/*
 * Judges an answer in stages: status, JSON syntax, then field rules. The first stage that fails
 * fills `error` and returns, leaving the other fields at their defaults; the fields are read only
 * from an answer that passes every stage.
 */
#include <Core/Telemetry/TelemetryResponse.h>
#include <climits>
#include <json/json.h>
#include <Shared/OutsideServiceRequest.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/JsonUtils.h>

namespace Core {

using std::string;

static const char RESPONSE_ERROR[] = "Error in anonymous telemetry server response: ";

static bool
statusCarriesAnswer(long status) {
	return status == 200 || status == 400 || status == 422 || status == 500;
}

// The first rule the answer breaks, or an empty text.
static string
validationError(const Json::Value &json) {
	// This test comes first because JsonCpp's member lookups need an object.
	if (!json.isObject()) {
		return "JSON response is not an object";
	} else if (!json.isMember("data_processed")) {
		return "JSON response must contain a 'data_processed' field";
	} else if (!json["data_processed"].isBool()) {
		return "'data_processed' field must be a boolean";
	} else if (json.isMember("backoff") && !json["backoff"].isUInt64()) {
		// A field that is present but null is refused too, since `isMember` is true for it; -1 and
		// 1.5 fail as well.
		return "'backoff' field must be an unsigned integer";
	} else if (json.isMember("log_message") && !json["log_message"].isString()) {
		return "'log_message' field must be a string";
	}
	return string();
}

TelemetryResponse
parseTelemetryResponse(long status, const string &body) {
	TelemetryResponse result;
	if (!statusCarriesAnswer(status)) {
		result.error = "Error from anonymous telemetry server: response status not supported: "
			+ toString(status);
		return result;
	}

	Json::Value json;
	string parseErrors;
	if (!OutsideServices::parseJsonText(body, json, parseErrors)) {
		result.error = string(RESPONSE_ERROR) + "JSON response parse error: "
			+ strip(parseErrors) + "; data: \"" + cEscapeString(body) + "\"";
		return result;
	}
	string invalid = validationError(json);
	if (!invalid.empty()) {
		result.error = RESPONSE_ERROR + invalid + " (data: " + stringifyJson(json) + ")";
		return result;
	}

	result.dataProcessed = json["data_processed"].asBool();
	if (json.isMember("backoff")) {
		Json::UInt64 backoff = json["backoff"].asUInt64();
		// The comparison precedes the cast: with a 32-bit `unsigned int`, 5000000000 becomes
		// 4294967295 instead of wrapping to 705032704.
		result.backoff = backoff > UINT_MAX ? UINT_MAX : (unsigned int) backoff;
	}
	if (json.isMember("log_message")) {
		// Kept apart from the text so that an empty message differs from an absent one.
		result.hasLogMessage = true;
		result.logMessage = json["log_message"].asString();
	}
	return result;
}

} // namespace Core
