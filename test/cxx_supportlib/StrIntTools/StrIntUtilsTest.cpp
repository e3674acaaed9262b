/*
 * Checks the string and number helpers: splitting and trimming, replacing, parsing and formatting
 * of integers, escaping, and scanners that move a cursor through text. Most tests run a table of
 * inputs with their expected results and print the input when one fails. The tables concentrate on
 * edges such as empty input, missing terminators, values that don't fit and buffers that are one
 * byte short. Two tests force the system clock and release it afterwards, since that clock is
 * shared by the whole process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>
#include <SystemTools/SystemTime.h>

namespace {

// Keeps NUL bytes in the data, where a string built from a plain literal would end at the first
// one.
std::string
bytes(const char *data, size_t size) {
	return std::string(data, size);
}

/***** Splitting, stripping, comparing *****/

TEST(StrIntUtilsTest, Split) {
	// The two variants differ at the end of the text: after a trailing separator, `plain` gets one
	// more, empty piece, while `withSep` doesn't. Empty text gives no pieces at all in both.
	struct Case { std::string text; std::vector<std::string> plain, withSep; };
	const Case cases[] = {
		{ "", {}, {} },
		{ ",", { "", "" }, { "," } },
		{ "a,b,", { "a", "b", "" }, { "a,", "b," } },
		{ "a,b", { "a", "b" }, { "a,", "b" } },
		{ ",a", { "", "a" }, { ",", "a" } },
		{ "abc", { "abc" }, { "abc" } },
		{ "a,,b", { "a", "", "b" }, { "a,", ",", "b" } },
	};
	for (const Case &c : cases) {
		// The old entry must be gone afterwards: the functions replace the content of the vector
		// rather than append to it.
		std::vector<std::string> strings = { "stale" };
		std::vector<StaticString> views = { "stale" };
		split(c.text, ',', strings);
		EXPECT_EQ(c.plain, strings) << c.text;
		// This overload fills in views instead of strings. They are copied into strings only for
		// the comparison.
		split(c.text, ',', views);
		EXPECT_EQ(c.plain, std::vector<std::string>(views.begin(), views.end())) << c.text;
		splitIncludeSep(c.text, ',', strings);
		EXPECT_EQ(c.withSep, strings) << c.text;
		splitIncludeSep(c.text, ',', views);
		EXPECT_EQ(c.withSep, std::vector<std::string>(views.begin(), views.end())) << c.text;
	}
}

TEST(StrIntUtilsTest, StripAndAffixes) {
	EXPECT_EQ("", strip(" \t\n"));
	// A carriage return isn't stripped, and it also shields the spaces behind it.
	EXPECT_EQ("\r x \r", strip("\r x \r"));
	EXPECT_EQ("a b", strip("\n a b\t "));
	EXPECT_TRUE(startsWith("abc", ""));
	EXPECT_TRUE(startsWith("abc", "ab"));
	EXPECT_FALSE(startsWith("ab", "abc"));
	EXPECT_TRUE(endsWith("abc", "bc"));
	EXPECT_TRUE(endsWith("abc", ""));
	EXPECT_FALSE(endsWith("bc", "abc"));
	EXPECT_FALSE(endsWith("abc", "ab"));
}

TEST(StrIntUtilsTest, ComparisonsAndNumberShape) {
	EXPECT_FALSE(constantTimeCompare("abc", "abd"));
	EXPECT_FALSE(constantTimeCompare("abc", "ab"));
	EXPECT_TRUE(constantTimeCompare("", ""));
	EXPECT_TRUE(constantTimeCompare(bytes("a\0c", 3), bytes("a\0c", 3)));
	EXPECT_TRUE(looksLikePositiveNumber("0"));
	EXPECT_TRUE(looksLikePositiveNumber("0123"));
	EXPECT_FALSE(looksLikePositiveNumber(""));
	EXPECT_FALSE(looksLikePositiveNumber("-1"));
	EXPECT_FALSE(looksLikePositiveNumber(" 1"));
	EXPECT_FALSE(looksLikePositiveNumber("1a"));
}

TEST(StrIntUtilsTest, WhitespaceCursors) {
	const char text[] = "  ab  ";
	const char *cursor = text;
	// The end bound stops the cursor after one blank, although another one follows.
	skipLeadingWhitespaces(&cursor, text + 1);
	EXPECT_EQ(text + 1, cursor);
	skipLeadingWhitespaces(&cursor, text + 6);
	EXPECT_EQ(text + 2, cursor);
	const char *end = text + 6;
	// The first argument is the lower limit, so only the last blank may be skipped here. With the
	// start of the text as the limit, the end moves back to just after the 'b'.
	skipTrailingWhitespaces(text + 5, &end);
	EXPECT_EQ(text + 5, end);
	end = text + 6;
	skipTrailingWhitespaces(text, &end);
	EXPECT_EQ(text + 4, end);
}

TEST(StrIntUtilsTest, ConvertLowerCaseEveryByteAtEveryOffset) {
	// Every byte value at every position within and after a whole word.
	for (size_t offset = 0; offset < 17; offset++) {
		for (int value = 0; value < 256; value++) {
			unsigned char input[32], output[32];
			memset(input, 'Q', sizeof(input));
			input[offset] = static_cast<unsigned char>(value);
			// 17 bytes are two 8-byte words and one byte more, so both the word-wise and the
			// bytewise part would be exercised.
			convertLowerCase(input, output, 17);
			unsigned char expected = (value >= 'A' && value <= 'Z') ? value + 32 : value;
			ASSERT_EQ(expected, output[offset]) << "value " << value << " offset " << offset;
			// The neighbours must come out as 'q' whatever the tested byte is. This catches a
			// carry from one byte into the next when several are converted together.
			for (size_t i = 0; i < 17; i++) {
				if (i != offset) {
					ASSERT_EQ('q', output[i]) << "value " << value << " offset " << offset;
				}
			}
		}
	}
	// The characters at the end are the ones right next to the letter ranges in ASCII, and they
	// must stay as they are. Source and destination may be the same buffer.
	unsigned char inPlace[] = "Content-TYPE: @[`{";
	convertLowerCase(inPlace, inPlace, sizeof(inPlace) - 1);
	EXPECT_STREQ("content-type: @[`{", reinterpret_cast<char *>(inPlace));
}

/***** Replacing and building *****/

TEST(StrIntUtilsTest, Replacing) {
	// Only the first occurrence is replaced. An empty search text changes nothing, here and in
	// `replaceAll`.
	EXPECT_EQ("xbcabc", replaceString("abcabc", "a", "x"));
	EXPECT_EQ("abc", replaceString("abc", "z", "x"));
	EXPECT_EQ("abc", replaceString("abc", "", "x"));
	// Replacing turns "aab" into "ab", where the new 'b' forms another match with the 'a' before
	// it. That one is replaced as well, which leaves "b".
	EXPECT_EQ("b", replaceAll("aab", "ab", "b"));
	EXPECT_EQ("a b c", replaceAll("a\tb\tc", "\t", " "));
	EXPECT_EQ("abc", replaceAll("abc", "", "x"));
	EXPECT_EQ("", replaceAll("aaaa", "a", ""));
	// Replacements that contain the search text must still terminate.
	EXPECT_EQ("aaaa", replaceAll("aa", "a", "aa"));
	EXPECT_EQ("<x><x>", replaceAll("xx", "x", "<x>"));
}

TEST(StrIntUtilsTest, FillInMiddle) {
	// The first argument limits the total length, and only the middle part is shortened: a limit
	// of 4 minus two brackets leaves 2 characters of "abc". A limit of 2 leaves none, which is an
	// error rather than an empty middle.
	EXPECT_EQ("<abc>", fillInMiddle(5, "<", "abc", ">"));
	EXPECT_EQ("<ab>", fillInMiddle(4, "<", "abc", ">"));
	EXPECT_EQ("<a>", fillInMiddle(3, "<", "abc", ">"));
	EXPECT_EQ("<abc>", fillInMiddle(100, "<", "abc", ">"));
	EXPECT_EQ("ab", fillInMiddle(2, "", "abc"));
	try {
		fillInMiddle(2, "<", "abc", ">");
		FAIL() << "expected ArgumentException";
	} catch (const ArgumentException &e) {
		EXPECT_STREQ("Impossible to build string with the given size constraint.", e.what());
	}
}

TEST(StrIntUtilsTest, TruncateBeforeTokens) {
	struct Case { const char *text, *tokens; unsigned int max; const char *expected; };
	// A piece is cut to the given length only when a token follows it. The last piece stays whole:
	// "ApplicationPool" becomes "App", but "Group" is kept.
	const Case cases[] = {
		{ "agent/Core/ApplicationPool/Group", "/\\", 3, "age/Cor/App/Group" },
		{ "agent\\Core/Group", "/\\", 3, "age\\Cor/Group" },
		{ "noTokens", "/", 3, "noTokens" },
		{ "abcdef", "", 2, "abcdef" },
		{ "/leading/x", "/", 2, "/le/x" },
		{ "a//b", "/", 2, "a//b" },
		{ "", "/", 3, "" },
	};
	for (const Case &c : cases) {
		std::ostringstream stream;
		truncateBeforeTokens(c.text, c.tokens, c.max, stream);
		EXPECT_EQ(c.expected, stream.str()) << c.text;
	}
}

TEST(StrIntUtilsTest, AppendDataReportsShortage) {
	char buffer[8];
	memset(buffer, '-', sizeof(buffer));
	// There is room for 3 of the 5 bytes. Those are written, but the returned position moves on by
	// all 5, so the caller sees the shortage as a position beyond the end.
	char *pos = appendData(buffer, buffer + 3, "abcde", 5);
	EXPECT_EQ(buffer + 5, pos);
	EXPECT_EQ("abc---", std::string(buffer, 6));
	// Starting beyond the end writes nothing and still adds the length. A chain of calls thus
	// yields the total size needed.
	pos = appendData(pos, buffer + 3, StaticString("xy"));
	EXPECT_EQ(buffer + 7, pos);
	EXPECT_EQ("abc---", std::string(buffer, 6));
	pos = appendData(buffer + 3, buffer + 8, StaticString("xy"));
	EXPECT_EQ("abcxy-", std::string(buffer, 6));
}

TEST(StrIntUtilsTest, ReverseAndListToString) {
	char text[] = "abcd";
	reverseString(text, 4);
	EXPECT_STREQ("dcba", text);
	// Only the first 3 characters are reversed, so the final 'a' stays in place.
	reverseString(text, 3);
	EXPECT_STREQ("bcda", text);
	reverseString(text, 0);
	EXPECT_STREQ("bcda", text);
	EXPECT_EQ("['a', 'b']", toString(std::vector<std::string>{ "a", "b" }));
	EXPECT_EQ("[]", toString(std::vector<StaticString>()));
	EXPECT_EQ("['x']", toString(std::vector<StaticString>{ "x" }));
}

/***** Numbers *****/

TEST(StrIntUtilsTest, ParsingNumbers) {
	struct Case { const char *text; long long ll; unsigned long long ull; int i; unsigned int u; };
	// Only leading spaces are skipped, not tabs, and parsing stops at the first non-digit. A minus
	// sign must stand directly before the digits, and the unsigned parsers don't accept one at
	// all. Values that don't fit wrap around: 4294967296 is 2 to the power of 32 and becomes 0 in
	// 32 bits.
	const Case cases[] = {
		{ "  -12abc", -12, 0, -12, 0 },
		{ "  -12", -12, 0, -12, 0 },
		{ "", 0, 0, 0, 0 },
		{ "   ", 0, 0, 0, 0 },
		{ "-5", -5, 0, -5, 0 },
		{ "- 5", 0, 0, 0, 0 },
		{ "--5", 0, 0, 0, 0 },
		{ "-", 0, 0, 0, 0 },
		{ "+5", 0, 0, 0, 0 },
		{ "\t5", 0, 0, 0, 0 },
		{ "42 7", 42, 42, 42, 42 },
		{ "4294967296", 4294967296LL, 4294967296ULL, 0, 0 },
		{ "18446744073709551615", -1, 18446744073709551615ULL, -1, 4294967295U },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.ll, stringToLL(c.text)) << c.text;
		EXPECT_EQ(c.ull, stringToULL(c.text)) << c.text;
		EXPECT_EQ(c.i, stringToInt(c.text)) << c.text;
		EXPECT_EQ(c.u, stringToUint(c.text)) << c.text;
	}
	// Views need not be NUL-terminated.
	EXPECT_EQ(12u, stringToUint(StaticString("123", 2)));
}

TEST(StrIntUtilsTest, ParsingOtherBases) {
	struct Case { const char *text; unsigned long long hex, hexatri; };
	// Parsing stops at the first character that isn't a digit of the base. "0x1f" is therefore 0
	// as hexadecimal, but in base 36 the 'x' is a digit with the value 33. Letter case doesn't
	// matter, and unlike with the decimal parsers, leading spaces aren't skipped.
	const Case cases[] = {
		{ "1F", 31, 1 * 36 + 15 },
		{ "1f", 31, 1 * 36 + 15 },
		{ "", 0, 0 },
		{ "0x1f", 0, 33 * 36 * 36 + 1 * 36 + 15 },
		{ "Z", 0, 35 },
		{ "z!", 0, 35 },
		{ "ffffffff", 0xFFFFFFFFULL, 1209047103195ULL },
		{ " 1", 0, 0 },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.hex, hexToULL(c.text)) << c.text;
		EXPECT_EQ(static_cast<unsigned int>(c.hex), hexToUint(c.text)) << c.text;
		EXPECT_EQ(c.hexatri, hexatriToULL(c.text)) << c.text;
	}
	EXPECT_EQ(-12, atoi(std::string(" -12x")));
	EXPECT_EQ(12L, atol(std::string("+12")));
}

TEST(StrIntUtilsTest, FormattingNumbers) {
	EXPECT_EQ("-5", toString(-5));
	EXPECT_EQ("1.5", toString(1.5));
	EXPECT_EQ("1e+20", toString(1e20));
	EXPECT_EQ("65535", toString(static_cast<unsigned short>(65535)));
	EXPECT_EQ("18446744073709551615", toString(ULLONG_MAX));
	EXPECT_EQ("1.500000", doubleToString(1.5));
	// Written out in full, this number takes more than 100 characters. The result is cut off at
	// 63.
	EXPECT_EQ(63u, doubleToString(1e100).size());
	int x;
	EXPECT_EQ(toString(reinterpret_cast<uintptr_t>(&x)), pointerToIntString(&x));
	EXPECT_EQ("00ff7f", toHex(bytes("\x00\xff\x7f", 3)));
	// The dots show how far the function writes: four digits for two bytes, and no terminator
	// after them.
	char out[7] = "......";
	toHex(bytes("\xab\x01", 2), out, true);
	EXPECT_STREQ("AB01..", out);
	EXPECT_EQ("ff", integerToHex(255));
	EXPECT_EQ("0", integerToHex(0));
	EXPECT_EQ("7fffffffffffffff", integerToHex(LLONG_MAX));
	EXPECT_EQ("z", integerToHexatri(35));
	EXPECT_EQ("10", integerToHexatri(36));
	EXPECT_EQ("0", integerToHexatri(0));
	EXPECT_EQ("1y2p0ij32e8e7", integerToHexatri(LLONG_MAX));
}

TEST(StrIntUtilsTest, IntegerToOtherBase) {
	struct Case { unsigned long value; unsigned int maxlen; const char *expected; };
	// `maxlen` includes the terminating NUL, so 99 needs 3. The last case has 20 digits and needs
	// 21.
	const Case cases[] = {
		{ 0, 2, "0" },
		{ 7, 2, "7" },
		{ 99, 3, "99" },
		{ 999, 4, "999" },     // short path
		{ 999, 5, "999" },
		{ 1000, 5, "1000" },
		{ 12345, 6, "12345" },
		{ 12345, 100, "12345" },
		{ ULONG_MAX, 21, "18446744073709551615" },
	};
	for (const Case &c : cases) {
		char buffer[100];
		memset(buffer, 'x', sizeof(buffer));
		unsigned int size = integerToOtherBase<unsigned long, 10>(c.value, buffer, c.maxlen);
		EXPECT_EQ(strlen(c.expected), size) << c.value;
		EXPECT_STREQ(c.expected, buffer) << c.value;
		// The inner parentheses are required: without them, the macro would take the comma between
		// the template arguments as a separator of its own arguments.
		EXPECT_EQ(size, (integerSizeInOtherBase<unsigned long, 10>(c.value))) << c.value;
	}

	struct Overflow { unsigned long value; unsigned int maxlen; };
	// In the first four cases the digits alone would fit and only the NUL has no room: 12345 needs
	// 6 bytes, and 0 needs 2. The last case has no space at all.
	const Overflow overflows[] = { { 12345, 5 }, { 100, 3 }, { 10, 2 }, { 0, 1 }, { 5, 0 } };
	for (const Overflow &o : overflows) {
		char buffer[8];
		try {
			integerToOtherBase<unsigned long, 10>(o.value, buffer, o.maxlen);
			ADD_FAILURE() << o.value << " in " << o.maxlen;
		} catch (const std::length_error &e) {
			EXPECT_STREQ("Buffer not large enough to for integerToOtherBase()", e.what());
		}
	}

	char buffer[16];
	// 255 is 3 * 64 + 7 * 8 + 7, hence "377". In base 36 below, 1295 is 35 * 36 + 35, hence "zz".
	EXPECT_EQ(3u, (integerToOtherBase<unsigned char, 8>(255, buffer, sizeof(buffer))));
	EXPECT_STREQ("377", buffer);
	EXPECT_EQ(2u, (integerToOtherBase<unsigned int, 36>(36 * 36 - 1, buffer, 3)));
	EXPECT_STREQ("zz", buffer);
	EXPECT_EQ(10u, uintToString(4294967295U, buffer, sizeof(buffer)));
	EXPECT_STREQ("4294967295", buffer);
	EXPECT_EQ(10u, uintSizeAsString(4294967295U));
	EXPECT_EQ(1u, uintSizeAsString(0));
}

TEST(StrIntUtilsTest, TimeToNextMultipleULL) {
	// On an exact multiple the result is a full step, not 0, so a timer set from it can't fire at
	// once.
	EXPECT_EQ(1000u, timeToNextMultipleULL(1000, 5000));
	EXPECT_EQ(999u, timeToNextMultipleULL(1000, 5001));
	EXPECT_EQ(1u, timeToNextMultipleULL(1000, 5999));
	// Without a second argument the current time in microseconds is used: 12345 is 345 past a
	// multiple of 1000, which leaves 655.
	SystemTime::forceUsec(12345);
	EXPECT_EQ(655u, timeToNextMultipleULL(1000));
	// The forced time would otherwise stay in place for the tests that run later.
	SystemTime::release();
	// The check runs in a child process, so the failed assertion doesn't end the test run. It
	// needs a build with assertions enabled.
	EXPECT_DEATH(timeToNextMultipleULL(0, 5), "multiple != 0");
}

TEST(StrIntUtilsTest, DistanceOfTimeInWords) {
	struct Case { time_t from, to; const char *expected; };
	// The order of the two times doesn't matter: from 100 to 40 is a minute. Units below the
	// largest one are shown even when they are 0. 90061 is 86400 + 3600 + 60 + 1, one of each
	// unit.
	const Case cases[] = {
		{ 0, 45, "45s" },
		{ 100, 40, "1m 0s" },
		{ 0, 75, "1m 15s" },
		{ 0, 3600, "1h 0m 0s" },
		{ 0, 86400, "1d 0h 0m 0s" },
		{ 0, 90061, "1d 1h 1m 1s" },
		{ 10, 10 + 3 * 86400 + 23 * 3600 + 59 * 60 + 59, "3d 23h 59m 59s" },
		{ 5, 5, "0s" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, distanceOfTimeInWords(c.from, c.to)) << c.from << " " << c.to;
	}
	SystemTime::force(1000);
	EXPECT_EQ("1m 40s", distanceOfTimeInWords(900));
	SystemTime::release();
}

TEST(StrIntUtilsTest, TimeToNextMultipleD) {
	EXPECT_DOUBLE_EQ(1000.0, timeToNextMultipleD(1000, 5000.0));
	EXPECT_DOUBLE_EQ(999.5, timeToNextMultipleD(1000, 5000.5));
	EXPECT_DEATH(timeToNextMultipleD(0, 5.0), "multiple != 0");
}

/***** Escaping *****/

TEST(StrIntUtilsTest, CEscapeString) {
	struct Case { std::string input, expected; };
	// Control characters without a short form, and bytes from 0x7f up, become three octal digits.
	// Quotes and backslashes pass through unchanged.
	const Case cases[] = {
		{ bytes("\x00\x22\x7f", 3), "\\000\"\\177" },
		{ "\t\n\r\x1b", "\\t\\n\\r\\e" },
		{ "a\\b ~", "a\\b ~" },
		{ "\x01\x0b\x1f\x80\xff", "\\001\\013\\037\\200\\377" },
		{ "", "" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, cEscapeString(c.input)) << c.expected;
	}
}

TEST(StrIntUtilsTest, Urldecode) {
	struct Case { std::string input, expected; };
	// A character that isn't a hex digit is no error, it just ends the number: "%4z" gives 4 and
	// "%zz" gives 0.
	const Case cases[] = {
		{ "a+b%2Fc", "a b/c" },
		{ "%41%61", "Aa" },
		{ "%4z", "\x04" },
		{ "%zz", bytes("\0", 1) },
		{ "%ff%FF", "\xff\xff" },
		{ "", "" },
		{ "plain", "plain" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, urldecode(c.input)) << c.input;
	}
	// Here fewer than two characters follow the percent sign, which is the case that throws.
	for (const char *bad : { "%", "%4", "ab%4" }) {
		try {
			urldecode(bad);
			ADD_FAILURE() << bad;
		} catch (const SyntaxError &e) {
			EXPECT_STREQ("Invalid URL encoded string", e.what());
		}
	}
}

TEST(StrIntUtilsTest, EscapeHTML) {
	struct Case { std::string input, expected; };
	// Valid UTF-8 passes through unchanged, and a sequence that isn't accepted gives one question
	// mark for each of its bytes. After a bad byte the scan goes on with the very next one, so the
	// 'A' after a broken start survives and a '<' is still escaped.
	const Case cases[] = {
		{ "<a href='x'>", "&lt;a href=&apos;x&apos;&gt;" },
		{ "\"&\"", "&quot;&amp;&quot;" },
		{ bytes("\x00\x01\x08\x0b\x0c\x0e\x1f", 7), "&#0;&#1;&#8;&#11;&#12;&#14;&#31;" },
		{ "\t\n\r\x7f", "\t\n\r\x7f" },
		{ "\x80", "?" },
		{ "\xc3\xa9", "\xc3\xa9" },                       // é
		{ "\xe2\x82\xac", "\xe2\x82\xac" },               // €
		{ "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80" },       // U+1F600
		{ "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf" },       // U+10FFFF
		{ "\xc0\x80", "??" },                             // over-long
		{ "\xe0\x9f\xbf", "???" },                        // over-long
		{ "\xf0\x8f\xbf\xbf", "????" },                   // over-long
		{ "ab\xc3", "ab?" },                              // cut off
		{ "\xe2\x82", "??" },                             // cut off
		{ "\xc3\x41", "?A" },                             // missing continuation
		{ "\xed\xa0\x80", "???" },                        // surrogate
		{ "\xef\xbf\xbe", "???" },                        // U+FFFE
		{ "\xef\xbf\xbf", "???" },                        // U+FFFF
		{ "\xef\xbf\xbd", "\xef\xbf\xbd" },               // U+FFFD
		{ "\xf4\x90\x80\x80", "????" },                   // above U+10FFFF
		{ "\xf8\x88\x80\x80\x80", "?????" },
		{ "\xff<", "?&lt;" },
	};
	for (const Case &c : cases) {
		// The input is escaped for the failure message, since the raw bytes might not be
		// printable.
		EXPECT_EQ(c.expected, escapeHTML(c.input)) << cEscapeString(c.input);
	}
}

/***** Word scanners *****/

TEST(StrIntUtilsTest, ReadNextWord) {
	const char *cursor = "  ab cd\n";
	EXPECT_EQ("ab", readNextWord(&cursor));
	// The cursor stops right behind the word, not at the start of the next one.
	EXPECT_EQ(' ', *cursor);
	EXPECT_EQ("cd", readNextWord(&cursor));
	EXPECT_EQ('\n', *cursor);
	// A newline isn't skipped like a space, so a scan never runs on into the next line. With no
	// word left on the line, it throws.
	EXPECT_THROW(readNextWord(&cursor), ParseException);

	const char *blank = "  \n";
	EXPECT_THROW(readNextWord(&blank), ParseException);
	const char *empty = "";
	EXPECT_THROW(readNextWord(&empty), ParseException);

	const char *numbers = " -42 17x 99999999999 ";
	EXPECT_EQ(-42, readNextWordAsLongLong(&numbers));
	// The digits give the value, but the whole word "17x" is consumed, as the next read shows.
	EXPECT_EQ(17, readNextWordAsInt(&numbers));
	EXPECT_EQ(99999999999LL, readNextWordAsLongLong(&numbers));
	// This number is far too long for the type, so its value isn't checked. What counts is that
	// the cursor passes the whole word, 1 space and 60 digits, and that the next read finds the 5.
	std::string longWord = " " + std::string(60, '7') + " 5";
	const char *longCursor = longWord.c_str();
	readNextWordAsLongLong(&longCursor);
	EXPECT_EQ(61, longCursor - longWord.c_str());
	EXPECT_EQ(5, readNextWordAsInt(&longCursor));
}

TEST(StrIntUtilsTest, LinesAndRestOfLine) {
	// Spaces are removed at both ends, and the newline ends the text. Without a newline the call
	// throws, except for empty input, which gives an empty string.
	EXPECT_EQ("ab c", readRestOfLine("  ab c  \nnext"));
	EXPECT_EQ("", readRestOfLine("   \nnext"));
	EXPECT_EQ("", readRestOfLine(""));
	EXPECT_THROW(readRestOfLine("ab"), ParseException);

	const char *text = "one\ntwo";
	EXPECT_TRUE(skipToNextLine(&text));
	EXPECT_STREQ("two", text);
	// There is no further newline, so the call reports failure and leaves the cursor where it was.
	EXPECT_FALSE(skipToNextLine(&text));
	EXPECT_STREQ("two", text);
	const char *spaces = "   x";
	skipLeadingWhitespaces(&spaces);
	EXPECT_STREQ("x", spaces);
}

} // namespace
