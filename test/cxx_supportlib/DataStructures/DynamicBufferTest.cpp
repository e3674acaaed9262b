/*
 * Checks that move assignment hands the allocation to the target and empties the source, while
 * moving a buffer onto itself keeps it.
 */
#include <gtest/gtest.h>
#include <utility>
#include <DataStructures/DynamicBuffer.h>

TEST(DynamicBufferTest, MoveAssignment) {
	DynamicBuffer a(16);
	char *data = a.data;
	DynamicBuffer &alias = a;
	a = std::move(alias);
	EXPECT_EQ(data, a.data);
	EXPECT_EQ(16u, a.size);

	DynamicBuffer b;
	EXPECT_EQ(nullptr, b.data);
	b = std::move(a);
	EXPECT_EQ(data, b.data);
	EXPECT_EQ(16u, b.size);
	EXPECT_EQ(nullptr, a.data);
	EXPECT_EQ(0u, a.size);
}
