#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

#include <Utils/AsyncSignalSafeUtils.h>

namespace {

namespace A = AsyncSignalSafeUtils;

TEST(AsyncSignalSafeUtilsTest, AppendDataCutsAtEnd) {
	char buffer[10];
	char *end = buffer + sizeof(buffer);
	char *pos = A::appendData(buffer, end, "0123456789abcde", 15);
	EXPECT_EQ(end, pos);
	EXPECT_EQ("0123456789", std::string(buffer, 10));
	EXPECT_EQ(end, A::appendData(pos, end, "more"));

	pos = A::appendData(buffer, end, "ab");
	pos = A::appendData(pos, end, "cd", 1);
	EXPECT_EQ(buffer + 3, pos);
	EXPECT_EQ("abc", std::string(buffer, 3));
}

TEST(AsyncSignalSafeUtilsTest, SignedDecimal) {
	struct Case { std::int32_t value; std::size_t room; const char *expected; };
	const Case cases[] = {
		{ 0, 2, "0" },
		{ 9, 2, "9" },
		{ 10, 3, "10" },
		{ -5, 3, "-5" },
		{ -42, 4, "-42" },
		{ -42, 3, "" },
		{ 2147483647, 11, "2147483647" },
		{ 2147483647, 10, "" },
		{ INT32_MIN, 12, "-2147483648" },
		{ INT32_MIN, 11, "" },
		{ 5, 1, "" },
		{ 5, 0, "" },
	};
	for (const Case &c : cases) {
		char buffer[32];
		memset(buffer, 'x', sizeof(buffer));
		char *pos = A::appendInteger<std::int32_t, 10>(buffer, buffer + c.room, c.value);
		EXPECT_EQ(std::string(c.expected), std::string(buffer, pos - buffer)) << c.value;
		if (pos != buffer) {
			EXPECT_EQ('\0', *pos);
		}
	}

	char buffer[32];
	EXPECT_EQ(20u, (A::integerToOtherBase<std::int64_t, 10>(INT64_MIN, buffer, sizeof(buffer))));
	EXPECT_STREQ("-9223372036854775808", buffer);
	EXPECT_EQ(19u, (A::integerToOtherBase<std::int64_t, 10>(INT64_MAX, buffer, sizeof(buffer))));
	EXPECT_STREQ("9223372036854775807", buffer);
}

TEST(AsyncSignalSafeUtilsTest, UnsignedInstances) {
	char buffer[32];
	EXPECT_EQ(2u, (A::integerToOtherBase<std::uint64_t, 16>(255, buffer, sizeof(buffer))));
	EXPECT_STREQ("ff", buffer);
	EXPECT_EQ(16u, (A::integerToOtherBase<std::uint64_t, 16>(UINT64_MAX, buffer, 17)));
	EXPECT_STREQ("ffffffffffffffff", buffer);
	EXPECT_EQ(0u, (A::integerToOtherBase<std::uint64_t, 16>(UINT64_MAX, buffer, 16)));
	EXPECT_EQ(10u, (A::integerToOtherBase<std::uint32_t, 10>(UINT32_MAX, buffer, 11)));
	EXPECT_STREQ("4294967295", buffer);
}

TEST(AsyncSignalSafeUtilsTest, SmallHelpers) {
	EXPECT_STREQ("Too many open files", A::limitedStrerror(24, "Unknown error"));
	EXPECT_STREQ("Process does not exist", A::limitedStrerror(3, "Unknown error"));
	EXPECT_STREQ("Accessing a corrupted shared library", A::limitedStrerror(80, "?"));
	EXPECT_STREQ("Unknown error", A::limitedStrerror(4, "Unknown error"));
	EXPECT_STREQ("Unknown error", A::limitedStrerror(-1, "Unknown error"));

	char text[] = "abc";
	A::reverseString(text, 3);
	EXPECT_STREQ("cba", text);
	A::reverseString(text, 0);
	EXPECT_STREQ("cba", text);
	EXPECT_EQ(3u, A::strlen("abc"));
	EXPECT_EQ(0u, A::strlen(""));
	char copy[4] = "";
	EXPECT_EQ(copy, A::memcpy(copy, "xyz", 4));
	EXPECT_STREQ("xyz", copy);
}

TEST(AsyncSignalSafeUtilsTest, WritesWithOneCall) {
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	A::writeNoWarn(fds[1], "hello", 5);
	close(fds[1]);
	char buffer[16];
	ssize_t size = read(fds[0], buffer, sizeof(buffer));
	close(fds[0]);
	EXPECT_EQ("hello", std::string(buffer, size > 0 ? size : 0));
	// Writing to a closed descriptor must not fail loudly.
	A::writeNoWarn(fds[1], "x", 1);
}

} // namespace
