/*
 * Checks the helpers that turn sizes, speeds, times and free text into JSON values, and the
 * getters that read typed fields back out of a document. The time tests pass in fixed clock
 * readings, so timestamps and offsets can be compared as exact numbers. Relative times are
 * compared only by their ending, which leaves the wording before it open. Table-driven tests print
 * the input with a failed check, because the rows share one assertion line.
 */
#include <gtest/gtest.h>

#include <Utils/JsonUtils.h>
#include <Utils/VariantMap.h>

using namespace std;

namespace {

TEST(JsonUtilsTest, ByteSizes) {
	// The sizes sit on both sides of each change of unit. 1048575 is one byte short of a megabyte,
	// so it stays in KB: 1048575 / 1024 = 1023.999, which one decimal shows as "1024.0 KB".
	struct Case { boost::uint64_t size; const char *text; } cases[] = {
		{ 0, "0 bytes" }, { 1023, "1023 bytes" }, { 1024, "1.0 KB" },
		{ 1048575, "1024.0 KB" }, { 1048576, "1.0 MB" }, { 5u * 1048576 + 524288, "5.5 MB" },
	};
	for (const Case &c : cases) {
		Json::Value doc = byteSizeToJson(c.size);
		EXPECT_EQ(c.size, doc["bytes"].asUInt64());
		EXPECT_EQ(c.text, doc["human_readable"].asString()) << c.size;
	}
	// The largest unsigned value must survive in "bytes" without loss. Its readable text is not
	// checked.
	Json::Value huge = byteSizeToJson(UINT64_MAX);
	EXPECT_EQ(UINT64_MAX, huge["bytes"].asUInt64());
}

TEST(JsonUtilsTest, SignedByteSizes) {
	// The unit follows the magnitude and the sign is kept: -1023 stays in bytes, while -2048 /
	// 1024 gives "-2.0 KB".
	struct Case { boost::int64_t size; const char *text; } cases[] = {
		{ -1023, "-1023 bytes" }, { -2048, "-2.0 KB" }, { -1048576, "-1.0 MB" }, { 2048, "2.0 KB" },
	};
	for (const Case &c : cases) {
		Json::Value doc = signedByteSizeToJson(c.size);
		EXPECT_EQ(c.size, doc["bytes"].asInt64());
		EXPECT_EQ(c.text, doc["human_readable"].asString()) << c.size;
	}
	// INT64_MIN has no positive counterpart in 64 signed bits, so the magnitude cannot be found by
	// simply negating the size.
	EXPECT_EQ(INT64_MIN, signedByteSizeToJson(INT64_MIN)["bytes"].asInt64());
}

TEST(JsonUtilsTest, NumbersAndSpeeds) {
	// 1.45001 lies just above the midpoint of 1.4 and 1.5, so the result does not hang on how 1.45
	// itself is stored in binary.
	EXPECT_EQ("1.5", formatFloat(1.45001));
	// Two decimals remain. Rounding and truncation both give 1.23 here, so this check does not
	// tell them apart.
	EXPECT_DOUBLE_EQ(1.23, capFloatPrecision(1.2349));
	// A speed of -1 means unknown: the value becomes null, but the unit and the averaging period
	// are still reported.
	Json::Value unknown = averageSpeedToJson(-1, "minute", "1 hour");
	EXPECT_TRUE(unknown["value"].isNull());
	EXPECT_EQ("minute", unknown["per"].asString());
	EXPECT_EQ("1 hour", unknown["averaged_over"].asString());
	EXPECT_DOUBLE_EQ(3.5, averageSpeedToJson(3.5, "minute", "1 hour")["value"].asDouble());
}

TEST(JsonUtilsTest, EvTime) {
	// Zero and negative event times mean that no time was set, and give null rather than a date.
	EXPECT_TRUE(evTimeToJson(0, 100).isNull());
	EXPECT_TRUE(evTimeToJson(-1, 100).isNull());

	// The first two arguments are in seconds and the third is wall-clock time in microseconds. The
	// timestamp is the wall clock plus the distance between the first two: 110 - 100 = 10 gives
	// 1e9 + 10 below. A distance of zero is worded as past.
	Json::Value now = evTimeToJson(100, 100, 1000000000ull * 1000000);
	EXPECT_DOUBLE_EQ(1e9, now["timestamp"].asDouble());
	EXPECT_DOUBLE_EQ(0, now["relative_timestamp"].asDouble());
	string relative = now["relative"].asString();
	EXPECT_EQ(" ago", relative.substr(relative.size() - 4));
	// Only the length is compared, because local time text depends on the machine's time zone.
	EXPECT_EQ(24u, now["local"].asString().size());

	Json::Value later = evTimeToJson(110, 100, 1000000000ull * 1000000);
	EXPECT_DOUBLE_EQ(1e9 + 10, later["timestamp"].asDouble());
	EXPECT_DOUBLE_EQ(10, later["relative_timestamp"].asDouble());
	relative = later["relative"].asString();
	EXPECT_EQ(" from now", relative.substr(relative.size() - 9));
}

TEST(JsonUtilsTest, MonoTime) {
	const boost::uint64_t realNow = 1000000000ull * 1000000;
	// Here all three arguments are microseconds. Starting at 50 seconds keeps monoNow - 5000000
	// positive, as these values are unsigned.
	const boost::uint64_t monoNow = 50ull * 1000000;
	EXPECT_TRUE(monoTimeToJson(0, monoNow, realNow).isNull());

	Json::Value ahead = monoTimeToJson(monoNow + 5000000, monoNow, realNow);
	EXPECT_DOUBLE_EQ(1e9 + 5, ahead["timestamp"].asDouble());
	EXPECT_DOUBLE_EQ(5, ahead["relative_timestamp"].asDouble());
	string relative = ahead["relative"].asString();
	EXPECT_EQ(" from now", relative.substr(relative.size() - 9));

	// A time before monoNow must give -5. Subtracting the unsigned values directly would wrap
	// around to a huge positive number.
	Json::Value behind = monoTimeToJson(monoNow - 5000000, monoNow, realNow);
	EXPECT_DOUBLE_EQ(1e9 - 5, behind["timestamp"].asDouble());
	EXPECT_DOUBLE_EQ(-5, behind["relative_timestamp"].asDouble());
	relative = behind["relative"].asString();
	EXPECT_EQ(" ago", relative.substr(relative.size() - 4));
}

TEST(JsonUtilsTest, FieldGetters) {
	Json::Value doc;
	doc["i"] = -3;
	// 1 << 40 needs more than 32 bits, so a getter that narrowed the value would fail.
	doc["u"] = (Json::UInt64) 1 << 40;
	doc["b"] = true;
	doc["s"] = "text";
	EXPECT_EQ(-3, getJsonIntField(doc, "i"));
	EXPECT_EQ((boost::uint64_t) 1 << 40, getJsonUint64Field(doc, "u"));
	EXPECT_TRUE(getJsonBoolField(doc, "b"));
	StaticString s = getJsonStaticStringField(doc, "s");
	EXPECT_EQ("text", string(s.data(), s.size()));
	// Equal pointers show that the returned string refers to the document's own storage. It must
	// not be used after the document or that field is gone.
	EXPECT_EQ(doc["s"].asCString(), s.data());
	StaticString fallback = getJsonStaticStringField(doc, "missing", StaticString("dflt"));
	EXPECT_EQ("dflt", string(fallback.data(), fallback.size()));

	try {
		getJsonIntField(doc, "missing");
		FAIL() << "expected MissingKeyException";
	} catch (const VariantMap::MissingKeyException &e) {
		EXPECT_STREQ("Required key 'missing' is missing", e.what());
	}
	// A field that is present with the wrong type raises JsonCpp's exception, so callers can tell
	// it from a missing key.
	EXPECT_THROW(getJsonIntField(doc, "s"), Json::Exception);
}

TEST(JsonUtilsTest, StringifyIsOneLine) {
	Json::Value doc;
	doc["a"] = 1;
	doc["b"][0] = "x";
	EXPECT_EQ("{\"a\":1,\"b\":[\"x\"]}", stringifyJson(doc));
}

TEST(JsonUtilsTest, Autocast) {
	// Text becomes a number only when all of it is one and it starts with a digit or a minus sign,
	// so "+5", ".5" and "1.5.2" stay strings. The boolean words match in any case shown. JSON may
	// contain comments, and text that looks like JSON but does not parse is kept as it was.
	struct Case { const char *text; Json::ValueType type; const char *json; } cases[] = {
		{ "42", Json::intValue, "42" },
		{ "-7", Json::intValue, "-7" },
		{ "3.5", Json::realValue, "3.5" },
		{ "1e3", Json::realValue, "1000.0" },
		{ "YES", Json::booleanValue, "true" },
		{ "Off", Json::booleanValue, "false" },
		{ "on", Json::booleanValue, "true" },
		{ "{\"a\": 1 /* c */}", Json::objectValue, "{\"a\":1}" },
		{ "[1, 2]", Json::arrayValue, "[1,2]" },
		{ "[not json", Json::stringValue, "\"[not json\"" },
		{ "", Json::stringValue, "\"\"" },
		{ "1.5.2", Json::stringValue, "\"1.5.2\"" },
		{ "+5", Json::stringValue, "\"+5\"" },
		{ ".5", Json::stringValue, "\".5\"" },
	};
	for (const Case &c : cases) {
		Json::Value value = autocastValueToJson(StaticString(c.text));
		EXPECT_EQ(c.type, value.type()) << c.text;
		EXPECT_EQ(c.json, stringifyJson(value)) << c.text;
	}
	// 9000000000 is above the 32-bit limit of 4294967295, so whole numbers need 64-bit parsing.
	EXPECT_EQ(INT64_C(9000000000), autocastValueToJson(StaticString("9000000000")).asInt64());
}

} // namespace
