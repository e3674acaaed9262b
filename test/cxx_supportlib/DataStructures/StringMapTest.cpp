/*
 * Exercises a string-keyed map through set, get, remove and size. Keys are looked up through
 * strings built apart from the stored ones, so a match has to rest on content and length, not on a
 * pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <DataStructures/StringMap.h>

namespace {

TEST(StringMapTest, KeepsItsOwnCopyOfTheKey) {
	StringMap<int> map;
	char buffer[64];
	// Long enough to live outside any small-string buffer.
	strcpy(buffer, "a key of some length, beyond short strings");
	EXPECT_TRUE(map.set(buffer, 1));
	// Overwrites the characters but keeps the length, so a map that held only the pointer would
	// find the x's and miss the original text.
	memset(buffer, 'x', strlen(buffer));
	EXPECT_EQ(1, map.get(std::string("a key of some length, beyond short strings"), -1));
	EXPECT_EQ(-1, map.get(buffer, -1));
}

TEST(StringMapTest, SetTwiceReplaces) {
	StringMap<int> map;
	std::string key = "k";
	EXPECT_TRUE(map.set(key, 1));
	EXPECT_FALSE(map.set(key, 2));
	EXPECT_EQ(1u, map.size());
	EXPECT_EQ(2, map.get("k", 0));
	EXPECT_TRUE(map.remove("k"));
	EXPECT_FALSE(map.remove("k"));
	EXPECT_EQ(0u, map.size());
}

TEST(StringMapTest, AbsentKeysAndUnusualKeys) {
	StringMap<StaticString> values;
	EXPECT_TRUE(values.get("absent").empty());
	std::string longKey(1000, 'k');
	values.set(longKey, "long");
	values.set("", "empty");
	// The explicit length 3 keeps the NUL and the b in the key; cut at the NUL it would be "a",
	// which must stay absent below.
	values.set(StaticString("a\0b", 3), "nul");
	EXPECT_EQ("long", values.get(std::string(1000, 'k')));
	EXPECT_EQ("empty", values.get(""));
	EXPECT_EQ("nul", values.get(StaticString("a\0b", 3)));
	EXPECT_TRUE(values.get("a").empty());
	EXPECT_EQ(3u, values.size());
}

TEST(StringMapTest, ManyKeysSurviveRehashing) {
	StringMap<int> map;
	for (int i = 0; i < 1000; i++) {
		std::string key = "key number " + std::to_string(i);
		map.set(key, i);
	}
	for (int i = 0; i < 1000; i++) {
		ASSERT_EQ(i, map.get("key number " + std::to_string(i), -1));
	}
}

} // namespace
