/*
 * Checks the lengths and alphabets of the generated strings, the evenness of the ASCII ones, and
 * that a closed generator throws until it is reopened.
 */
#include <gtest/gtest.h>

#include <string>

#include <Exceptions.h>
#include <RandomGenerator.h>

TEST(RandomGeneratorTest, StringsOfTheRequestedSize) {
	RandomGenerator generator;
	EXPECT_EQ("", generator.generateAsciiString(0));
	std::string ascii = generator.generateAsciiString(16);
	ASSERT_EQ(16u, ascii.size());
	EXPECT_EQ(std::string::npos, ascii.find_first_not_of(
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));

	// The size counts random bytes, and each becomes two hex digits: 8 bytes, 16 characters.
	std::string hex = generator.generateHexString(8);
	ASSERT_EQ(16u, hex.size());
	EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789abcdef"));

	EXPECT_EQ(100u, generator.generateByteString(100).size());
}

TEST(RandomGeneratorTest, AsciiCharactersAreEquallyLikely) {
	// A plain "byte modulo 62" favours a-h by a quarter: these strings are
	// passwords and API keys.
	RandomGenerator generator;
	const unsigned int perCharacter = 10000;
	std::string sample = generator.generateAsciiString(62 * perCharacter);
	unsigned int counts[256] = { 0 };
	for (unsigned char ch : sample) {
		counts[ch]++;
	}
	double firstEight = 0, others = 0;
	for (char ch = 'a'; ch <= 'h'; ch++) {
		firstEight += counts[(unsigned char) ch];
	}
	others = sample.size() - firstEight;
	// 256 = 4 * 62 + 8, so a modulo would give eight characters 5 chances in 256 and the others 4,
	// a ratio of 1.25. With 620000 characters, chance moves the ratio by well under one percent,
	// so 10 percent either way separates the two.
	double ratio = (firstEight / 8) / (others / 54);
	EXPECT_LT(ratio, 1.1);
	EXPECT_GT(ratio, 0.9);
}

TEST(RandomGeneratorTest, CloseAndReopen) {
	// Passing false leaves the generator closed from the start.
	RandomGenerator generator(false);
	EXPECT_THROW(generator.generateByteString(1), RuntimeException);
	generator.reopen();
	EXPECT_EQ(4u, generator.generateByteString(4).size());
	generator.close();
	EXPECT_THROW(generator.generateByteString(1), RuntimeException);
	generator.reopen();
	EXPECT_EQ(4u, generator.generateByteString(4).size());
}
