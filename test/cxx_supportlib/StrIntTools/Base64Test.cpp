/*
 * Checks the Base64 functions in both forms, the one that writes to a caller's buffer and the one
 * that returns a string. Known pairs are run in both directions, malformed input must be refused,
 * and a round trip covers all byte values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include <StrIntTools/Base64.h>

namespace {

TEST(Base64Test, EncodesRfc4648Vectors) {
	struct Case { std::string plain, encoded; };
	const Case cases[] = {
		{ "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
		{ "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
		{ std::string("\x00\xff\xfe", 3), "AP/+" },
	};
	for (const Case &c : cases) {
		char dest[32];
		// Filled with non-zero bytes, so the string comparison below passes only if the encoder
		// writes the terminating NUL itself. The returned size doesn't include it.
		memset(dest, 'x', sizeof(dest));
		EXPECT_EQ(c.encoded.size(), modp_b64_encode(dest, c.plain.data(), c.plain.size()));
		EXPECT_STREQ(c.encoded.c_str(), dest);
		EXPECT_EQ(c.encoded, modp::b64_encode(c.plain.data(), c.plain.size()));
		EXPECT_EQ(c.plain, modp::b64_decode(c.encoded));
	}
}

TEST(Base64Test, DecodingIsStrict) {
	const char *invalid[] = {
		"Zm9vYg", "Zm9v\nYmFy", "Zm=v", "Zm9", "Z", "Zm9vYg=", "Q===", "====",
		"Zm9-", "Zm9_", "Zm9 ", "=m9v", "Zm9vY===",
	};
	for (const char *text : invalid) {
		char dest[32];
		EXPECT_EQ(-1, modp_b64_decode(dest, text, strlen(text))) << text;
	}
	try {
		modp::b64_decode("!!!!", 4);
		FAIL() << "expected std::runtime_error";
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ("error decoding base64", e.what());
	}
}

TEST(Base64Test, DecodingDetails) {
	EXPECT_EQ("A", modp::b64_decode("QR==", 4));   // stray low bits ignored
	EXPECT_EQ("A", modp::b64_decode("QQ==", 4));
	EXPECT_EQ("", modp::b64_decode("", 0));
	std::string all;
	// 256 bytes leave a remainder of 1 when divided by 3, so the round trip also passes through
	// padding.
	for (int i = 0; i < 256; i++) {
		all.push_back(static_cast<char>(i));
	}
	EXPECT_EQ(all, modp::b64_decode(modp::b64_encode(all.data(), all.size())));
}

} // namespace
