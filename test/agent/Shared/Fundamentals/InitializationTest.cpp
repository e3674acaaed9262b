/*
 * Calls the agents' start-up helpers directly, with no agent initialised, so each test builds its
 * own input: a real environment variable, a hand-made argv or a small configuration schema. The
 * process title tests share ArgumentArea, because the title is written over the memory that holds
 * the arguments and the outcome depends on how those lie in it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ConfigKit/ConfigKit.h>
#include "Shared/Fundamentals/Initialization.h"

using namespace std;
using namespace Agent::Fundamentals;

namespace {

TEST(AgentInitializationTest, LookupErrno) {
	EXPECT_EQ(EPERM, lookupErrno("EPERM"));
	// On Linux EAGAIN and EWOULDBLOCK are both 11, and ENOTSUP and EOPNOTSUPP are both 95, so each
	// alias has to be found by its own name. Matching is case-sensitive, and an unknown or empty
	// name gives -1.
	EXPECT_EQ(11, lookupErrno("EAGAIN"));
	EXPECT_EQ(11, lookupErrno("EWOULDBLOCK"));
	EXPECT_EQ(95, lookupErrno("ENOTSUP"));
	EXPECT_EQ(95, lookupErrno("EOPNOTSUPP"));
	EXPECT_EQ(EOWNERDEAD, lookupErrno("EOWNERDEAD"));
	EXPECT_EQ(-1, lookupErrno("EBOGUS"));
	EXPECT_EQ(-1, lookupErrno("eperm"));
	EXPECT_EQ(-1, lookupErrno(""));
}

TEST(AgentInitializationTest, GetEnvBool) {
	// In the non-empty rows the default is the opposite of the expected result, so a helper that
	// fell back to the default would fail: "TRUE" with default true must give false. The empty
	// value follows the default both ways.
	struct Case { const char *value; bool defaultValue; bool expected; } cases[] = {
		{ "yes", false, true }, { "y", false, true }, { "1", false, true },
		{ "on", false, true }, { "true", false, true },
		{ "TRUE", true, false }, { "Yes", true, false }, { "0", true, false },
		{ "", true, true }, { "", false, false },
	};
	for (const Case &c : cases) {
		setenv("CORVANE_TEST_BOOL", c.value, 1);
		EXPECT_EQ(c.expected, getEnvBool("CORVANE_TEST_BOOL", c.defaultValue))
			<< "'" << c.value << "'";
	}
	unsetenv("CORVANE_TEST_BOOL");
	// An absent variable follows the default as an empty one does.
	EXPECT_TRUE(getEnvBool("CORVANE_TEST_BOOL", true));
	EXPECT_STREQ("dflt", getEnvString("CORVANE_TEST_BOOL", "dflt"));
	EXPECT_EQ(nullptr, getEnvString("CORVANE_TEST_BOOL"));
}

TEST(AgentInitializationTest, ExtraArguments) {
	char agent[] = "agent", sub[] = "core", empty[] = "", spaces[] = "   ", tab[] = "\t",
		word[] = "x";
	char *none[] = { agent, sub, nullptr };
	char *oneEmpty[] = { agent, sub, empty, nullptr };
	char *oneSpaces[] = { agent, sub, spaces, nullptr };
	char *oneTab[] = { agent, sub, tab, nullptr };
	char *oneWord[] = { agent, sub, word, nullptr };
	char *twoEmpty[] = { agent, sub, empty, empty, nullptr };
	EXPECT_FALSE(extraArgumentsPassed(2, none, 2));
	EXPECT_FALSE(extraArgumentsPassed(3, oneEmpty, 2));
	EXPECT_FALSE(extraArgumentsPassed(3, oneSpaces, 2));
	// A single argument of spaces is ignored like an empty one, but a tab counts as an argument.
	EXPECT_TRUE(extraArgumentsPassed(3, oneTab, 2));
	EXPECT_TRUE(extraArgumentsPassed(3, oneWord, 2));
	// One empty argument is tolerated, two are not.
	EXPECT_TRUE(extraArgumentsPassed(4, twoEmpty, 2));
}

// Lays arguments out one after another, as the kernel does.
struct ArgumentArea {
	vector<char> area;
	vector<char *> argv;

	explicit ArgumentArea(const vector<string> &args) {
		for (const string &arg : args) {
			area.insert(area.end(), arg.begin(), arg.end());
			area.push_back('\0');
		}
		// The pointers are taken in a second pass because growing the vector can move its storage
		// and leave earlier ones dangling.
		size_t offset = 0;
		for (const string &arg : args) {
			argv.push_back(&area[offset]);
			offset += arg.size() + 1;
		}
	}
};

TEST(AgentInitializationTest, ProcessTitleFillsTheArgumentArea) {
	ArgumentArea args({ "/usr/bin/agent", "core", "--x" });
	size_t areaSize = args.area.size();
	changeProcessTitle(3, args.argv.data(), "Corvane core");
	EXPECT_STREQ("Corvane core", args.area.data());
	// The area has 15 + 5 + 4 = 24 bytes and the title 12, so bytes 12 to 23 must be cleared of
	// the old arguments.
	for (size_t i = strlen("Corvane core"); i < areaSize; i++) {
		EXPECT_EQ('\0', args.area[i]) << i;
	}
}

TEST(AgentInitializationTest, LongProcessTitleIsCut) {
	ArgumentArea args({ "/a", "bc" });
	changeProcessTitle(2, args.argv.data(), "A much longer title");
	// 2 + 1 + 2 bytes of area; the final NUL is kept.
	EXPECT_EQ(string("A muc"), string(args.area.data(), 5));
	EXPECT_EQ('\0', args.area[5]);
}

TEST(AgentInitializationTest, ProcessTitleLeavesDetachedArgumentsAlone) {
	ArgumentArea args({ "/usr/bin/agent", "core" });
	char elsewhere[] = "elsewhere";
	char *argv[] = { args.argv[0], args.argv[1], elsewhere };
	changeProcessTitle(3, argv, "A title that is far longer than the area");
	EXPECT_STREQ("elsewhere", elsewhere);
	// Only the first two arguments adjoin, which gives 15 + 5 = 20 bytes: 19 for the title and one
	// for the NUL.
	EXPECT_EQ(string("A title that is far"), string(args.area.data(), 19));
}

TEST(AgentInitializationTest, FilterSecretsAtEveryDepth) {
	ConfigKit::Schema schema;
	schema.add("password", ConfigKit::STRING_TYPE, ConfigKit::SECRET_FLAG);
	schema.add("name", ConfigKit::STRING_TYPE, ConfigKit::OPTIONAL);
	schema.finalize();

	Json::Value doc;
	doc["password"] = "top";
	doc["name"] = "visible";
	doc["nested"]["password"] = "deep";
	doc["list"][0]["password"] = "deeper";
	// A secret without a value stays null instead of turning into "[FILTERED]".
	doc["unset"]["password"] = Json::Value(Json::nullValue);

	Json::Value filtered = filterSecretsInRawConfig(schema, doc);
	EXPECT_EQ("[FILTERED]", filtered["password"].asString());
	EXPECT_EQ("visible", filtered["name"].asString());
	EXPECT_EQ("[FILTERED]", filtered["nested"]["password"].asString());
	EXPECT_EQ("[FILTERED]", filtered["list"][0]["password"].asString());
	EXPECT_TRUE(filtered["unset"]["password"].isNull());
	// The filter returns a copy; the caller's document keeps its secrets.
	EXPECT_EQ("top", doc["password"].asString());
}

TEST(AgentInitializationTest, EmptyOomScoreChangesNothing) {
	// Starts as true so that a write to it would show.
	bool isLegacy = true;
	EXPECT_EQ(0, tryRestoreOomScore(StaticString(), isLegacy));
	EXPECT_TRUE(isLegacy);
}

} // namespace
