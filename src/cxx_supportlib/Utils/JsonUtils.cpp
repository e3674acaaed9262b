/*
 * Turns speeds, byte sizes and times into small JSON objects for people and programs alike, reads
 * fields from JSON objects, and converts between text and JSON. The two time functions place a
 * moment from another clock on the wall clock by adding its distance from that clock's "now" to
 * the real time. The field getters go through getJsonField(), which raises the same exception for
 * a missing key whatever the wanted type; the getter with a default does its own lookup. String
 * getters return views into the document, so it must outlive them and stay unmodified.
 */
#include <Utils/JsonUtils.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <boost/regex.hpp>

#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>
#include <Utils/VariantMap.h>

using namespace std;

string
formatFloat(double value) {
	char buf[64];
	snprintf(buf, sizeof(buf), "%.1f", value);
	return buf;
}

// Rounds by printing and reading back, so 3.14159 becomes 3.14. Both calls follow the same locale
// and so agree on the decimal point.
double
capFloatPrecision(double value) {
	char buf[64];
	snprintf(buf, sizeof(buf), "%.2f", value);
	return atof(buf);
}

Json::Value
averageSpeedToJson(double speed, const string &per, const string &averagedOver,
	double nullValue)
{
	Json::Value doc;
	// An exact comparison: nullValue must be the very number that the caller uses to mark an
	// unknown speed.
	if (speed == nullValue) {
		doc["value"] = Json::Value(Json::nullValue);
	} else {
		doc["value"] = speed;
	}
	doc["per"] = per;
	doc["averaged_over"] = averagedOver;
	return doc;
}

// The unit is chosen by magnitude and the text made from size, so a negative size keeps its sign:
// -1536 gives "-1.5 KB". Megabytes start at exactly 1048576.
template<typename Number>
static string
humanReadableSize(Number size, boost::uint64_t magnitude) {
	if (magnitude < 1024) {
		return toString(size) + " bytes";
	} else if (magnitude > 1048575) {
		return formatFloat(size / 1024.0 / 1024.0) + " MB";
	} else {
		return formatFloat(size / 1024.0) + " KB";
	}
}

Json::Value
byteSizeToJson(boost::uint64_t size) {
	Json::Value doc;
	doc["bytes"] = (Json::UInt64) size;
	doc["human_readable"] = humanReadableSize(size, size);
	return doc;
}

Json::Value
signedByteSizeToJson(boost::int64_t size) {
	Json::Value doc;
	// Negated in the unsigned type, because the most negative 64-bit value has no positive
	// counterpart in the signed one.
	boost::uint64_t magnitude = size < 0
		? (boost::uint64_t) 0 - (boost::uint64_t) size
		: (boost::uint64_t) size;
	doc["bytes"] = (Json::Int64) size;
	doc["human_readable"] = humanReadableSize(size, magnitude);
	return doc;
}

static void
addLocalTime(Json::Value &doc, boost::uint64_t wallClockUsec) {
	time_t seconds = (time_t) (wallClockUsec / 1000000);
	char buf[32];
	if (ctime_r(&seconds, buf) != nullptr) {
		string text = buf;
		// ctime_r() ends its text with a newline, which has no place in the field. If the
		// conversion fails, "local" is left out.
		if (!text.empty() && text[text.size() - 1] == '\n') {
			text.erase(text.size() - 1);
		}
		doc["local"] = text;
	}
}

// Takes times in seconds on the event loop's clock. Zero or less means the event never happened
// and gives null.
Json::Value
evTimeToJson(double time, double loopNow, boost::uint64_t realNowUsec) {
	if (time <= 0) {
		return Json::Value(Json::nullValue);
	}
	if (realNowUsec == 0) {
		realNowUsec = SystemTime::getUsec();
	}

	Json::Value doc;
	// With time 90.5 and loopNow 100 the offset is -9500000 microseconds. Adding it to the
	// unsigned real time wraps around and so works as a subtraction.
	boost::int64_t offsetUsec = (boost::int64_t) llround((time - loopNow) * 1000000.0);
	boost::uint64_t wallClockUsec = realNowUsec + offsetUsec;
	doc["timestamp"] = wallClockUsec / 1000000.0;
	addLocalTime(doc, wallClockUsec);
	doc["relative_timestamp"] = time - loopNow;

	// The words are based on whole seconds, rounded to nearest, while the numeric fields keep the
	// fraction.
	time_t timeSeconds = (time_t) llround(time);
	time_t nowSeconds = (time_t) llround(loopNow);
	string words = distanceOfTimeInWords(timeSeconds, nowSeconds);
	doc["relative"] = words + (time > loopNow ? " from now" : " ago");
	return doc;
}

Json::Value
monoTimeToJson(boost::uint64_t time, boost::uint64_t monoNow, boost::uint64_t realNowUsec) {
	if (time == 0) {
		return Json::Value(Json::nullValue);
	}
	if (realNowUsec == 0) {
		realNowUsec = SystemTime::getUsec();
	}

	boost::uint64_t wallClockUsec;
	// The values are unsigned, so the smaller must be subtracted from the larger. With time
	// 2000000 and monoNow 5000000, three seconds are taken off the real time.
	if (time < monoNow) {
		wallClockUsec = realNowUsec - (monoNow - time);
	} else {
		wallClockUsec = realNowUsec + (time - monoNow);
	}

	Json::Value doc;
	doc["timestamp"] = wallClockUsec / 1000000.0;
	addLocalTime(doc, wallClockUsec);
	string words = distanceOfTimeInWords(time / 1000000, monoNow / 1000000);
	if (monoNow < time) {
		doc["relative_timestamp"] = (time - monoNow) / 1e6;
		doc["relative"] = words + " from now";
	} else {
		// Dividing by a negative number gives past moments a negative sign, as in evTimeToJson():
		// three seconds ago becomes -3.
		doc["relative_timestamp"] = (monoNow - time) / -1e6;
		doc["relative"] = words + " ago";
	}
	return doc;
}

const Json::Value &
getJsonField(const Json::Value &json, const char *name) {
	// The type is tested first because find() is meant for objects. The reference returned below
	// points into json and is valid only as long as that member is.
	const Json::Value *member = json.isObject() ? json.find(name, name + strlen(name)) : nullptr;
	if (member == nullptr) {
		throw VariantMap::MissingKeyException(name);
	}
	return *member;
}

Json::Value &
getJsonField(Json::Value &json, const char *name) {
	// The membership test must come before the index: on a non-const value, operator[] would
	// insert a null member for a missing name.
	if (!json.isObject() || !json.isMember(name)) {
		throw VariantMap::MissingKeyException(name);
	}
	return json[name];
}

int
getJsonIntField(const Json::Value &json, const char *name) {
	return getJsonField(json, name).asInt();
}

boost::uint64_t
getJsonUint64Field(const Json::Value &json, const char *name) {
	return getJsonField(json, name).asUInt64();
}

bool
getJsonBoolField(const Json::Value &json, const char *name) {
	return getJsonField(json, name).asBool();
}

static StaticString
stringStorage(const Json::Value &value) {
	const char *begin, *end;
	if (!value.getString(&begin, &end)) {
		// Not a string: let the library report the wrong kind.
		value.asString();
		return StaticString();
	}
	// The length comes from the two pointers, so a string with NUL bytes inside keeps its full
	// length. Nothing is copied.
	return StaticString(begin, end - begin);
}

StaticString
getJsonStaticStringField(const Json::Value &json, const char *name) {
	return stringStorage(getJsonField(json, name));
}

StaticString
getJsonStaticStringField(const Json::Value &json, const Json::StaticString &name) {
	return getJsonStaticStringField(json, name.c_str());
}

StaticString
getJsonStaticStringField(const Json::Value &json, const char *name,
	const StaticString &defaultValue)
{
	const Json::Value *member = json.isObject() ? json.find(name, name + strlen(name)) : nullptr;
	// The default stands in only for an absent member. It is returned as passed in, so its text
	// must live as long as the caller uses the result.
	if (member == nullptr) {
		return defaultValue;
	}
	return stringStorage(*member);
}

string
stringifyJson(const Json::Value &json) {
	// An empty indentation makes the writer put the document on one line.
	Json::StreamWriterBuilder builder;
	builder["indentation"] = "";
	builder["commentStyle"] = "None";
	return Json::writeString(builder, json);
}

Json::Value
autocastValueToJson(const StaticString &text) {
	// The patterns are compiled once, on the first call, and then reused by later ones.
	static const boost::regex integerPattern("\\A-?[0-9]+\\z", boost::regex::perl);
	static const boost::regex floatPattern(
		"\\A-?[0-9]+(\\.[0-9]+)?([eE][+\\-]?[0-9]+)?\\z", boost::regex::perl);
	static const boost::regex boolPattern("\\A(true|false|on|off|yes|no)\\z",
		boost::regex::perl | boost::regex::icase);
	static const boost::regex truePattern("\\A(true|on|yes)\\z",
		boost::regex::perl | boost::regex::icase);

	const char *begin = text.data();
	const char *end = text.data() + text.size();
	// text need not end in a NUL, but atoll() and atof() need one.
	string copy(begin, end);

	// Integers must be tried first, since the float pattern matches them too. Thus "42" becomes an
	// integer, "1e3" the number 1000.0 and "Yes" true, while " 42" stays a string because of its
	// blank.
	if (boost::regex_match(begin, end, integerPattern)) {
		return Json::Value((Json::Int64) atoll(copy.c_str()));
	} else if (boost::regex_match(begin, end, floatPattern)) {
		return Json::Value(atof(copy.c_str()));
	} else if (boost::regex_match(begin, end, boolPattern)) {
		// The text is already known to be one of the six boolean words, so failing to match
		// truePattern means false.
		return Json::Value(boost::regex_match(begin, end, truePattern));
	} else if (!copy.empty() && (copy[0] == '{' || copy[0] == '[')) {
		Json::CharReaderBuilder builder;
		builder["allowComments"] = true;
		builder["collectComments"] = false;
		unique_ptr<Json::CharReader> reader(builder.newCharReader());
		Json::Value result;
		string errors;
		// Text that only looks like JSON is not an error: when parsing fails, it falls through and
		// is returned as a string.
		if (reader->parse(begin, end, &result, &errors)) {
			return result;
		}
	}
	return Json::Value(copy);
}
