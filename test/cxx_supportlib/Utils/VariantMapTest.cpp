/*
 * Tests a map of text options, the parser that fills one from a query string, and the matching of
 * command-line flags. Setting an empty value removes a key, and the parser follows the same rule,
 * so an empty parameter cancels an earlier one. Failures are told apart by exception type and
 * exact message. The case that ends the process runs as a death test, in a child.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <Exceptions.h>
#include <Utils/VariantMap.h>

using namespace std;

namespace {

// The items are returned by value because the parsed map is a temporary that is gone once this
// function returns.
map<string, string>
parse(const char *query) {
	return parseQueryString(StaticString(query)).items();
}

TEST(VariantMapTest, SetReplacesAndEmptyValueRemoves) {
	VariantMap options;
	options.set("a", "1").set("a", "2").set("b", "x");
	const string *value;
	ASSERT_TRUE(options.lookup("a", false, &value));
	EXPECT_EQ("2", *value);
	options.set("b", "");
	EXPECT_FALSE(options.lookup("b", false, &value));
	// Removing a key that was never set does nothing, so only "a" is left.
	options.set("never-there", "");
	EXPECT_EQ(1u, options.size());
}

TEST(VariantMapTest, RequiredLookupThrowsWithTheKey) {
	VariantMap options;
	const string *value;
	try {
		options.lookup("secrets", true, &value);
		FAIL() << "expected MissingKeyException";
	} catch (const VariantMap::MissingKeyException &e) {
		EXPECT_STREQ("Required key 'secrets' is missing", e.what());
		EXPECT_EQ("secrets", e.getKey());
	}
}

TEST(VariantMapTest, GetBoolIsTrueOnlyForExactTrue) {
	VariantMap options;
	options.set("a", "true").set("b", "True").set("c", "1");
	EXPECT_TRUE(options.getBool("a"));
	EXPECT_FALSE(options.getBool("b"));
	EXPECT_FALSE(options.getBool("c"));
	// The third argument is used only when the key is missing. A present value such as "1" gives
	// false whatever the default.
	EXPECT_TRUE(options.getBool("missing", false, true));
	EXPECT_THROW(options.getBool("missing", true), VariantMap::MissingKeyException);
}

TEST(VariantMapTest, ParseQueryString) {
	typedef map<string, string> M;
	EXPECT_EQ((M{ { "a", "1" }, { "b", "2" } }), parse("a=1&b=2"));
	// The last of several equal names wins, and "a=" then removes what "a=1" had set.
	EXPECT_EQ((M{ { "a", "2" } }), parse("a=1&a=2"));
	EXPECT_EQ(M(), parse("a=1&a="));
	EXPECT_EQ(M(), parse(""));
	EXPECT_EQ((M{ { "a", "1" } }), parse("a=1&"));
	// Splitting comes before decoding, so the encoded "=" in "a%3Db" becomes part of the value.
	EXPECT_EQ((M{ { "x y", "hello world" }, { "z", "a=b" } }),
		parse("x+y=hello%20world&z=a%3Db"));
	EXPECT_EQ((M{ { "verbose", "a b" } }), parse("verbose=a%20b"));
}

TEST(VariantMapTest, ParseQueryStringErrors) {
	// Each piece needs an "=". A single "&" has an empty piece in front of it and fails, while the
	// trailing "&" in "a=1&" is accepted.
	const char *bad[] = { "a", "a=1&b", "&" };
	for (const char *query : bad) {
		try {
			parseQueryString(StaticString(query));
			ADD_FAILURE() << query;
		} catch (const SyntaxError &e) {
			EXPECT_STREQ("Invalid query string format", e.what()) << query;
		}
	}
}

void
printUsage() {
	fprintf(stderr, "usage printed\n");
}

TEST(OptionParserTest, IsFlag) {
	OptionParser parser(printUsage);
	EXPECT_TRUE(parser.isFlag("-l", 'l', "--listen"));
	EXPECT_FALSE(parser.isFlag("-lx", 'l', "--listen"));
	EXPECT_TRUE(parser.isFlag("--listen", 'l', "--listen"));
	EXPECT_FALSE(parser.isFlag("--listen=x", 'l', "--listen"));
	// '\0' means that the flag has no short form. The character after "-" is the string's
	// terminator, also '\0', and must not be taken for a match.
	EXPECT_FALSE(parser.isFlag("-", '\0', "--listen"));
	EXPECT_FALSE(parser.isFlag("-l", '\0', "--listen"));
}

TEST(OptionParserTest, IsValueFlag) {
	OptionParser parser(printUsage);
	EXPECT_TRUE(parser.isValueFlag(3, 1, "--listen", 'l', "--listen"));
	// Index 2 is the last of three arguments, but no value is demanded because the flag does not
	// match.
	EXPECT_FALSE(parser.isValueFlag(3, 2, "--other", 'l', "--listen"));
}

TEST(OptionParserDeathTest, ValueFlagAtTheEndExitsWithUsage) {
	OptionParser parser(printUsage);
	// Here the flag matches and nothing follows it, so the error is printed first, then the usage
	// text, and the exit code is 1.
	EXPECT_EXIT(parser.isValueFlag(3, 2, "-l", 'l', "--listen"),
		::testing::ExitedWithCode(1),
		"ERROR: extra argument required for -l\nusage printed\n");
}

} // namespace
