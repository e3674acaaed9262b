// JSON fragments of the state reports (sizes, speeds, times), typed member
// getters, one-line printing, and the JSON type of a textual option value.
// The forms produced here are part of the reports' format. All functions
// are safe to call from any thread.
#ifndef _CORVANE_JSON_UTILS_H_
#define _CORVANE_JSON_UTILS_H_

#include <string>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include <StaticString.h>

// The number with one decimal ("%.1f").
std::string formatFloat(double value);
// The number rounded to two decimals (printed with "%.2f" and read back).
double capFloatPrecision(double value);

// {"value": speed or null when speed == nullValue, "per": per,
//  "averaged_over": averagedOver}
Json::Value averageSpeedToJson(double speed, const std::string &per,
	const std::string &averagedOver, double nullValue = -1);
// {"bytes": size, "human_readable": "N bytes" / "N.N KB" / "N.N MB"}
Json::Value byteSizeToJson(boost::uint64_t size);
Json::Value signedByteSizeToJson(boost::int64_t size);

// An event-loop timestamp as {"timestamp", "local", "relative_timestamp",
// "relative"}, or null when time <= 0. realNowUsec 0 means the wall clock now.
Json::Value evTimeToJson(double time, double loopNow, boost::uint64_t realNowUsec = 0);
// The same for monotonic microsecond times; null when time is 0.
Json::Value monoTimeToJson(boost::uint64_t time, boost::uint64_t monoNow,
	boost::uint64_t realNowUsec = 0);

// Member getters; an absent member throws VariantMap::MissingKeyException.
// A member of the wrong kind makes the JSON library throw.
const Json::Value &getJsonField(const Json::Value &json, const char *name);
Json::Value &getJsonField(Json::Value &json, const char *name);
int getJsonIntField(const Json::Value &json, const char *name);
boost::uint64_t getJsonUint64Field(const Json::Value &json, const char *name);
bool getJsonBoolField(const Json::Value &json, const char *name);
// A view of the member's own string storage, valid while the value lives.
StaticString getJsonStaticStringField(const Json::Value &json, const char *name);
StaticString getJsonStaticStringField(const Json::Value &json, const Json::StaticString &name);
StaticString getJsonStaticStringField(const Json::Value &json, const char *name,
	const StaticString &defaultValue);

// The compact form, without a trailing newline.
std::string stringifyJson(const Json::Value &json);

// The JSON value that an option text stands for: an integer, a double, a
// boolean (true/false/on/off/yes/no, any case), a JSON object or array when
// the text starts with "{" or "[" and parses, else the text as a string.
Json::Value autocastValueToJson(const StaticString &text);

#endif
