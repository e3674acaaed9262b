/*
 * Checks the Jenkins hash against fixed values, and that HashedStaticString either computes that
 * hash or keeps the one it is given until told otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include <DataStructures/HashedStaticString.h>

namespace {

std::uint32_t
jenkins(const char *data, std::uint32_t size) {
	JenkinsHash h;
	h.update(data, size);
	return h.finalize();
}

TEST(JenkinsHashTest, PublishedVectorsWithSignedBytes) {
	EXPECT_EQ(0u, jenkins("", 0));
	EXPECT_EQ(0xCA2E9442u, jenkins("a", 1));
	EXPECT_EQ(0xED131F5Bu, jenkins("abc", 3));
	// 0xE9 counts as -23; an unsigned reading would give 0x7D4B7A55.
	EXPECT_EQ(0x409848FFu, jenkins("\xE9", 1));
}

TEST(JenkinsHashTest, PiecewiseUpdatesAndReset) {
	JenkinsHash h;
	h.update("zz", 2);
	// Without the reset the result would cover "zzabc". The pieces that follow must hash like
	// "abc" in one call, and an empty piece changes nothing.
	h.reset();
	h.update("ab", 2);
	h.update("c", 1);
	h.update("", 0);
	EXPECT_EQ(0xED131F5Bu, h.finalize());
}

TEST(HashedStaticStringTest, EveryHashingConstructorAgrees) {
	std::string str = "abc";
	EXPECT_EQ(0xED131F5Bu, HashedStaticString("abc").hash());
	EXPECT_EQ(0xED131F5Bu, HashedStaticString("abcd", 3).hash());
	EXPECT_EQ(0xED131F5Bu, HashedStaticString(str).hash());
	EXPECT_EQ(0xED131F5Bu, HashedStaticString(StaticString(str)).hash());
	EXPECT_EQ(0u, HashedStaticString().hash());
	EXPECT_EQ(0u, HashedStaticString("").hash());
}

TEST(HashedStaticStringTest, GivenHashIsKeptUntilRehash) {
	// 42 is not the hash of "abc", which tells a kept hash from a computed one.
	HashedStaticString s("abc", 3, 42);
	EXPECT_EQ(42u, s.hash());
	HashedStaticString copy(s);
	EXPECT_EQ(42u, copy.hash());
	EXPECT_TRUE(copy == "abc");
	copy.rehash();
	EXPECT_EQ(0xED131F5Bu, copy.hash());
	copy.setHash(7);
	EXPECT_EQ(7u, copy.hash());
}

} // namespace
