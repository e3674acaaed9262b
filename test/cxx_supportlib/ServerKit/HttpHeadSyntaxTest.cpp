#include <gtest/gtest.h>
#include <ServerKit/HttpHeadSyntax.h>
#include <cstring>
#include <string>

using namespace ServerKit;

namespace {

// The token grammar as the HTTP standard writes it (tchar), independently
// of how the parser tests it.
bool
isTcharByDefinition(unsigned char ch) {
	return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')
		|| (ch != '\0' && strchr("!#$%&'*+-.^_`|~", ch) != NULL);
}

} // namespace

// Every byte value, alone and inside an otherwise valid name (at its
// start, in the middle and at the end), is accepted exactly when it is a
// tchar.
TEST(HttpHeadSyntaxTest, HeaderNameBytesAreTokenCharacters) {
	unsigned int accepted = 0;
	for (unsigned int value = 0; value < 256; value++) {
		const char ch = static_cast<char>(value);
		const bool expected = isTcharByDefinition(static_cast<unsigned char>(value));
		accepted += expected;
		const std::string names[] = {
			std::string(1, ch),
			std::string(1, ch) + "-Name",
			"X-" + std::string(1, ch) + "-Name",
			"X-Name" + std::string(1, ch),
		};
		for (const std::string &name: names) {
			EXPECT_EQ(expected, isHttpToken(name.data(), name.size()))
				<< "byte " << value << " in \"" << name << "\"";
		}
	}
	// 10 digits, 52 letters and 15 symbols.
	EXPECT_EQ(77u, accepted);
}

TEST(HttpHeadSyntaxTest, HeaderNames) {
	struct Case { std::string name; bool token; };
	const Case cases[] = {
		// Empty names are refused by the parser itself, after the name's
		// last piece: a piece may be empty.
		{ "", true },
		{ "Content-Type", true },
		{ "x-forwarded-for", true },
		{ "!~Secure-Header", true },
		{ "Content Type", false },
		{ "Content-Type:", false },
		{ "Content\tType", false },
		{ std::string("Nul\0Byte", 8), false },
		{ "Caf\xc3\xa9", false },
		{ "Name\x7f", false },
	};
	for (const Case &c: cases) {
		EXPECT_EQ(c.token, isHttpToken(c.name.data(), c.name.size())) << c.name;
	}
}
