// JSON error bodies with outside text in them: always valid JSON (and valid
// UTF-8) within the size limit, the message shortened only at a character
// boundary outside an escape, the framing never.
#include <gtest/gtest.h>
#include <string>
#include <json/json.h>
#include <utf8.h>
#include "Shared/ApiServerUtils/ErrorBody.h"

using namespace ApiServerUtils;

namespace {

// The text around %s is the framing. The message goes inside a JSON string, so a body that has
// been cut must still end in the closing quote, space and brace.
const char FORMAT[] = "{ \"status\": \"error\", \"code\": \"OS_ERROR\", "
	"\"message\": \"Cannot reopen log files: %s\" }";
// Must equal the text between the opening quote of the message and %s in FORMAT, because the tests
// strip it from the decoded message.
const std::string PREFIX = "Cannot reopen log files: ";

std::string
repeat(const std::string &unit, size_t times) {
	std::string result;
	for (size_t i = 0; i < times; i++) {
		result += unit;
	}
	return result;
}

TEST(ErrorBodyTest, EscapesShortMessages) {
	struct Case {
		const char *name;
		std::string message;
		std::string escaped;
	} cases[] = {
		{ "plain", "No such file", "No such file" },
		{ "quotes and backslashes", "say \"C:\\dir\"", "say \\\"C:\\\\dir\\\"" },
		{ "named control bytes", "a\nb\tc\rd\be\ff", "a\\nb\\tc\\rd\\be\\ff" },
		{ "other control bytes", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f" },
		{ "NUL", std::string("a\0b", 3), "a\\u0000b" },
		{ "multibyte text", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
			"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80" },
		{ "invalid UTF-8", "a\xff" "b\xc3" "c\xe2\x82" "d\xed\xa0\x80",
			"a?b?c??d???" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.escaped, escapeJsonStringContents(c.message));
		std::string body = formatJsonErrorBody(FORMAT, c.message);
		Json::Value doc;
		ASSERT_TRUE(Json::Reader().parse(body, doc)) << body;
		if (std::string(c.name) != "invalid UTF-8") {
			EXPECT_EQ(PREFIX + c.message, doc["message"].asString());
		}
	}
}

TEST(ErrorBodyTest, LongMessagesAreCutToFit) {
	struct Case {
		const char *name;
		std::string unit;  // one character of the message
	} cases[] = {
		{ "ASCII", "x" },
		{ "quotes", "\"" },
		{ "backslashes", "\\" },
		{ "control bytes", "\x01" },
		{ "two-byte characters", "\xc3\xa9" },
		{ "three-byte characters", "\xe2\x82\xac" },
		{ "four-byte characters", "\xf0\x9f\x98\x80" },
		{ "mixed", "a\"\xc3\xa9\n\xf0\x9f\x98\x80\\" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Gives more than 5000 bytes whatever the unit: the 10-byte mixed unit is repeated 501
		// times, which makes 5010 bytes.
		std::string message = repeat(c.unit, 5000 / c.unit.size() + 1);
		std::string body = formatJsonErrorBody(FORMAT, message);
		EXPECT_LE(body.size(), MAX_ERROR_BODY_SIZE);
		// No unit is longer than 6 bytes ("\u0001"), so nothing more fitted.
		EXPECT_GT(body.size(), MAX_ERROR_BODY_SIZE - 6);
		EXPECT_TRUE(utf8::is_valid(body.begin(), body.end()));
		EXPECT_EQ("\" }", body.substr(body.size() - 3));

		Json::Value doc;
		ASSERT_TRUE(Json::Reader().parse(body, doc)) << body;
		std::string decoded = doc["message"].asString();
		ASSERT_EQ(0u, decoded.find(PREFIX));
		std::string kept = decoded.substr(PREFIX.size());
		EXPECT_LT(kept.size(), message.size());
		// What is left must be a byte-for-byte prefix of the message: shortening may drop the tail
		// but not alter or skip anything before it.
		EXPECT_EQ(message.substr(0, kept.size()), kept) << "cut inside a character";
	}
}

TEST(ErrorBodyTest, OtherLimitsAndFramings) {
	// The framing takes 8 bytes, so a limit of 12 leaves 4 for the message.
	std::string body = formatJsonErrorBody("{\"m\":\"%s\"}", "abcdef", 12);
	EXPECT_EQ("{\"m\":\"abcd\"}", body);
	// One byte is left beside the framing, but an escaped quote needs two. It is dropped whole,
	// not split after the backslash; with a limit of 10 it just fits.
	EXPECT_EQ("{\"m\":\"\"}", formatJsonErrorBody("{\"m\":\"%s\"}", "\"", 9));
	EXPECT_EQ("{\"m\":\"\\\"\"}", formatJsonErrorBody("{\"m\":\"%s\"}", "\"", 10));
	EXPECT_EQ("[\"\"]", formatJsonErrorBody("[\"%s\"]", ""));
}

} // namespace
