/*
 * Checks a string stream that keeps short text in a buffer inside the object and moves to the heap
 * when that is full. The tests watch the capacity and the address of the data, and compare the
 * content after the move.
 */
#include <gtest/gtest.h>
#include <string>
#include <StrIntTools/FastStringStream.h>

TEST(FastStringStreamTest, MovesToHeapAfterInlineCapacity) {
	FastStringStream<> s;
	// Exactly fills the inline buffer, so the single byte written below is the one that forces the
	// move.
	std::string text(1024, 'a');
	s << text;
	EXPECT_TRUE(s.usingStaticBuffer());
	const char *inlineData = s.data();

	s << 'b';
	EXPECT_FALSE(s.usingStaticBuffer());
	EXPECT_EQ(2048u, s.capacity());
	EXPECT_NE(inlineData, s.data());
	EXPECT_EQ(text + "b", std::string(s.data(), s.size()));
}

TEST(FastStringStreamTest, HeapBufferDoubles) {
	struct Case { size_t written; size_t capacity; };
	// The capacity grows to a power of two that holds the text: 3000 gives 4096 and 5000 gives
	// 8192.
	for (Case c : { Case{3000, 4096}, Case{5000, 8192} }) {
		FastStringStream<> s;
		std::string text;
		for (size_t i = 0; i < c.written; i++) {
			text.push_back('a' + i % 26);
		}
		s << text;
		EXPECT_EQ(c.capacity, s.capacity()) << c.written;
		EXPECT_EQ(text, std::string(s.data(), s.size()));
	}
}

TEST(FastStringStreamTest, InitialCapacity) {
	struct Case { unsigned int initial; bool inlineBuffer; size_t capacity; };
	// 1024 still fits inline, while 1025 goes to the heap and is rounded up to 2048.
	for (Case c : { Case{0, true, 1024}, Case{1024, true, 1024},
		Case{1025, false, 2048}, Case{4096, false, 4096} })
	{
		FastStringStream<> s(c.initial);
		EXPECT_EQ(c.inlineBuffer, s.usingStaticBuffer()) << c.initial;
		EXPECT_EQ(c.capacity, s.capacity()) << c.initial;
		s << "x" << 42;
		EXPECT_EQ("x42", std::string(s.data(), s.size()));
	}
	EXPECT_EQ(1u, FastStdStringBuf<>::nextPowerOf2(1));
	EXPECT_EQ(4096u, FastStdStringBuf<>::nextPowerOf2(2049));
}
