/*
 * Checks how an API key is built from text, which of three states it is in (empty, super or
 * normal), and how it compares with texts and other keys. Most tests run a table of cases and name
 * the current one through SCOPED_TRACE, so a failure inside a loop can be located. Construction
 * accepts exactly 16 letters and digits and throws for other text, so the super key comes from
 * makeSuper() and not from its display text. A super or empty key equals another key of its own
 * state, but none of the texts tried here.
 */
#include <gtest/gtest.h>

#include <string>

#include <Exceptions.h>
#include "Shared/ApiKey.h"

using ApplicationPool2::ApiKey;

namespace {

const char LENGTH_MESSAGE[] = "API keys must be exactly 16 characters in length";
const char CHARACTER_MESSAGE[] = "API keys may only contain the characters a-z, A-Z and 0-9.";

struct ConstructionCase {
	const char *name;
	// A std::string and not a C string, because some cases contain NUL bytes that would end a C
	// string early.
	std::string text;
	// Null when the text makes a valid key.
	const char *error;
};

// Each text with a character error is exactly 16 bytes long, so it passes the length check and
// reaches the character check. The one above 127 has 8 letters, 2 bytes and 6 letters.
const ConstructionCase CONSTRUCTION_CASES[] = {
	{ "sixteen letters and digits", "abcdefghABCDEF09", nullptr },
	{ "all digits", "0123456789012345", nullptr },
	{ "empty", "", LENGTH_MESSAGE },
	{ "fifteen characters", "abcdefghijklmno", LENGTH_MESSAGE },
	{ "seventeen characters", "abcdefghijklmnopq", LENGTH_MESSAGE },
	{ "the super key's text", "superkey", LENGTH_MESSAGE },
	{ "a hyphen", "abcdefgh-ijklmno", CHARACTER_MESSAGE },
	{ "a leading exclamation mark", "!bcdefghijklmnop", CHARACTER_MESSAGE },
	{ "a trailing blank", "abcdefghijklmno ", CHARACTER_MESSAGE },
	{ "a NUL", std::string("abcdefgh\0ijklmno", 16), CHARACTER_MESSAGE },
	{ "a byte above 127", "abcdefgh\xc3\xa9ijklmn", CHARACTER_MESSAGE },
	{ "sixteen NULs", std::string(16, '\0'), CHARACTER_MESSAGE },
};

} // anonymous namespace

TEST(ApiKeyTest, ConstructionFromText) {
	for (const ConstructionCase &c: CONSTRUCTION_CASES) {
		SCOPED_TRACE(c.name);
		if (c.error == nullptr) {
			ApiKey key(c.text);
			EXPECT_FALSE(key.isSuper());
			// Compared as std::string, so the length counts as well as the characters.
			EXPECT_EQ(c.text, key.toStaticString().toString());
			EXPECT_TRUE(key == StaticString(c.text));
		} else {
			try {
				ApiKey key(c.text);
				ADD_FAILURE() << "accepted";
			} catch (const ArgumentException &e) {
				EXPECT_STREQ(c.error, e.what());
			}
		}
	}
}

TEST(ApiKeyTest, StatesAndTheirTexts) {
	struct Case {
		const char *name;
		ApiKey key;
		bool isSuper;
		const char *text;
	} cases[] = {
		{ "empty", ApiKey(), false, "" },
		{ "super", ApiKey::makeSuper(), true, "superkey" },
		{ "normal", ApiKey("aaaabbbbccccdddd"), false, "aaaabbbbccccdddd" },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.isSuper, c.key.isSuper());
		// isSuper() is false for both the empty and the normal key, so only the text tells these
		// two apart.
		EXPECT_EQ(StaticString(c.text), c.key.toStaticString());
	}
}

TEST(ApiKeyTest, ComparisonWithTexts) {
	const ApiKey normal("aaaabbbbccccdddd");
	const ApiKey super = ApiKey::makeSuper();
	const ApiKey empty;
	struct Case {
		const char *name;
		// Refers to one of the three keys above, which outlive the table.
		const ApiKey &key;
		std::string text;
		bool equal;
	} cases[] = {
		{ "normal, its own text", normal, "aaaabbbbccccdddd", true },
		{ "normal, last character differs", normal, "aaaabbbbccccdddD", false },
		{ "normal, first character differs", normal, "baaabbbbccccdddd", false },
		{ "normal, a prefix", normal, "aaaabbbbccccddd", false },
		{ "normal, one more character", normal, "aaaabbbbccccdddda", false },
		{ "normal, empty text", normal, "", false },
		{ "super, its display text", super, "superkey", false },
		{ "super, '!' and NULs", super, std::string("!") + std::string(15, '\0'), false },
		{ "empty, empty text", empty, "", false },
		{ "empty, sixteen NULs", empty, std::string(16, '\0'), false },
		{ "empty, a normal text", empty, "aaaabbbbccccdddd", false },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		// Both operators are checked against the same expectation, so that they cannot drift
		// apart.
		EXPECT_EQ(c.equal, c.key == StaticString(c.text));
		EXPECT_EQ(!c.equal, c.key != StaticString(c.text));
	}
}

TEST(ApiKeyTest, ComparisonWithKeys) {
	// Two keys built separately from one text show that equality goes by content and not by
	// identity.
	const ApiKey a1("aaaabbbbccccdddd");
	const ApiKey a2("aaaabbbbccccdddd");
	const ApiKey b("aaaabbbbccccddde");
	struct Case {
		const char *name;
		ApiKey left;
		ApiKey right;
		bool equal;
	} cases[] = {
		{ "same text", a1, a2, true },
		{ "different texts", a1, b, false },
		{ "copy", a1, ApiKey(a1), true },
		{ "super and super", ApiKey::makeSuper(), ApiKey::makeSuper(), true },
		{ "super and normal", ApiKey::makeSuper(), a1, false },
		{ "empty and empty", ApiKey(), ApiKey(), true },
		{ "empty and normal", ApiKey(), a1, false },
		{ "empty and super", ApiKey(), ApiKey::makeSuper(), false },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.equal, c.left == c.right);
		// Swapping the sides shows that the comparison is symmetric, which matters for mixed
		// states such as empty and super.
		EXPECT_EQ(c.equal, c.right == c.left);
		EXPECT_EQ(!c.equal, c.left != c.right);
	}
}

TEST(ApiKeyTest, FailedAssignmentLeavesTheKeyAsItWas) {
	ApiKey key("aaaabbbbccccdddd");
	// The text has 16 characters, so the hyphen is what fails. The constructor of the right-hand
	// side throws before the assignment starts, and the key keeps its old value.
	EXPECT_THROW(key = ApiKey("aaaabbbbcccc-ddd"), ArgumentException);
	EXPECT_EQ(StaticString("aaaabbbbccccdddd"), key.toStaticString());
}
