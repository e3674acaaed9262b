/*
 * Checks a string view made of a pointer and a length, which needn't end in a NUL and may contain
 * some. The tests are independent of one another and share no state. Many of them use views that
 * are shorter than their literal, or that hold a NUL in the middle, so code that relied on a
 * terminator instead of the length would give a different result. The hash tests compare with
 * fixed values, so they also fix the algorithm.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <StaticString.h>

namespace {

TEST(StaticStringTest, DefaultIsEmptyWithNonNullPointer) {
	StaticString s;
	EXPECT_EQ(0u, s.size());
	EXPECT_TRUE(s.empty());
	ASSERT_NE(nullptr, s.data());
	std::ostringstream out;
	out << s;
	EXPECT_EQ("", out.str());
}

TEST(StaticStringTest, EqualityComparesLengthAndBytes) {
	// The length has to be given: taken from the literal alone, the text would end at the NUL and
	// equal "a".
	StaticString withNul("a\0b", 3);
	EXPECT_FALSE(withNul == "a");
	EXPECT_TRUE(withNul != "a");
	EXPECT_TRUE(withNul == std::string("a\0b", 3));
	EXPECT_TRUE(std::string("a\0b", 3) == withNul);
	EXPECT_TRUE(StaticString("abc") == StaticString("abcd", 3));
	EXPECT_FALSE(StaticString("abc") == StaticString("abd"));
	EXPECT_TRUE(StaticString() == "");
}

TEST(StaticStringTest, FindCharacter) {
	StaticString s("hello");
	EXPECT_EQ(2u, s.find('l'));
	// The offset itself is included in the search.
	EXPECT_EQ(3u, s.find('l', 3));
	EXPECT_EQ(StaticString::npos, s.find('x'));
	// An offset at the end must not read anything: the byte after the view
	// is an 'o' that would otherwise be found.
	StaticString prefix("helo", 3);
	EXPECT_EQ(StaticString::npos, prefix.find('o', 3));
	EXPECT_EQ(StaticString::npos, prefix.find('o', 0));
}

TEST(StaticStringTest, FindNeedle) {
	StaticString s("hello");
	EXPECT_EQ(3u, s.find(StaticString("lo")));
	// One byte is left from offset 4, too few for the needle. Offset 5 below is the end of the
	// view and leaves none.
	EXPECT_EQ(StaticString::npos, s.find(StaticString("lo"), 4));
	EXPECT_EQ(StaticString::npos, s.find(StaticString("hellos")));
	EXPECT_EQ(0u, s.find(StaticString("hello")));
	EXPECT_EQ(StaticString::npos, s.find(StaticString("lo"), 5));
	// A partial match before the real one.
	EXPECT_EQ(3u, StaticString("aababc").find(StaticString("abc")));
}

TEST(StaticStringTest, MemmemStaysInsideTheHaystack) {
	const char haystack[] = "abcab";
	// Needle longer than the haystack: not found.
	EXPECT_EQ(nullptr, StaticString::memmem(haystack, 2, "abc", 3));
	EXPECT_EQ(nullptr, StaticString::memmem(haystack, 0, "a", 1));
	// A first-byte hit past the last possible start is no match.
	EXPECT_EQ(nullptr, StaticString::memmem(haystack, 5, "abx", 3));
	// The search covers "bcab" and finds "ab" at its index 2, which is index 3 of the full text.
	EXPECT_EQ(haystack + 3, StaticString::memmem(haystack + 1, 4, "ab", 2));
	EXPECT_EQ(haystack, StaticString::memmem(haystack, 5, "abcab", 5));
}

TEST(StaticStringTest, Substr) {
	StaticString s("hello");
	// A position equal to the size is allowed and gives an empty view. One further throws, even
	// for a length of 0. Too large a length is cut to what remains.
	EXPECT_TRUE(s.substr(5, 5).empty());
	EXPECT_EQ("llo", s.substr(2, 100));
	EXPECT_EQ("el", s.substr(1, 2));
	try {
		s.substr(6, 0);
		FAIL() << "expected std::out_of_range";
	} catch (const std::out_of_range &e) {
		EXPECT_STREQ("Argument 'pos' out of range", e.what());
	}
}

TEST(StaticStringTest, ConversionConcatenationAndOutput) {
	StaticString s("a\0b", 3);
	std::string copy = s;
	EXPECT_EQ(std::string("a\0b", 3), copy);
	EXPECT_EQ(std::string("a\0bxy", 5), s + "xy");
	EXPECT_EQ(std::string("xya\0b", 5), "xy" + s);
	EXPECT_EQ(std::string("xya\0b", 5), std::string("xy") + s);
	EXPECT_EQ(std::string("a\0ba\0b", 6), s + s);
	EXPECT_EQ(std::string("a\0bz", 4), s + std::string("z"));
	std::ostringstream out;
	out << s;
	EXPECT_EQ(std::string("a\0b", 3), out.str());
}

TEST(StaticStringTest, HashVectors) {
	StaticString::Hash hash;
	EXPECT_EQ(0u, hash(StaticString()));
	// Tail bytes are folded in as hash * 33 + byte: 97 * 33 + 98 = 3299, then 3299 * 33 + 99 =
	// 108966, or 0x1A9A6.
	EXPECT_EQ(0x1A9A6u, hash(StaticString("abc")));
	// Eight bytes are taken as one word, with the first byte lowest, so the value assumes a
	// little-endian machine.
	EXPECT_EQ(0x6867666564636261u, hash(StaticString("abcdefgh")));
	// The tail bytes count as signed.
	EXPECT_EQ(static_cast<std::size_t>(-1), hash(StaticString("\xFF", 1)));
	// The word comes first, then the ninth byte is folded in like a tail byte.
	EXPECT_EQ(0x6867666564636261u * 33 + 'i', hash(StaticString("abcdefghi")));
}

TEST(StaticStringTest, WorksAsUnorderedMapKey) {
	std::unordered_map<StaticString, int, StaticString::Hash> map;
	std::string key1 = "first", key2 = "second";
	// The keys are views into `key1` and `key2`, which must stay alive and unchanged while the map
	// is used. The lookups below pass other pointers and succeed by content.
	map[key1] = 1;
	map[key2] = 2;
	EXPECT_EQ(1, map[StaticString("first")]);
	EXPECT_EQ(2, map[StaticString("second")]);
}

} // namespace
