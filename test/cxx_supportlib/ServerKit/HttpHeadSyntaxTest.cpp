#include <gtest/gtest.h>
#include <ServerKit/HttpHeadSyntax.h>
#include <ServerKit/Errors.h>
#include <llhttp.h>
#include <cstring>
#include <random>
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

struct LineCheck {
	int result;
	size_t errorOffset;
	char lastByte;

	bool operator==(const LineCheck &other) const {
		return result == other.result && errorOffset == other.errorOffset
			&& (result != 0 || lastByte == other.lastByte);
	}
};

// The line rules byte by byte, as they read: after a CR comes an LF, and a
// line does not begin with a space, a tab or a colon.
LineCheck
checkLinesByDefinition(const std::string &head, char lastByte) {
	char prev = lastByte;
	for (size_t i = 0; i < head.size(); i++) {
		if (prev == '\r' && head[i] != '\n') {
			return LineCheck{ ERR_LLHTTP_BASE - HPE_LF_EXPECTED, i == 0 ? 0 : i - 1, 0 };
		}
		if (prev == '\n' && (head[i] == ' ' || head[i] == '\t' || head[i] == ':')) {
			return LineCheck{ ERR_LLHTTP_BASE - HPE_INVALID_HEADER_TOKEN, i, 0 };
		}
		prev = head[i];
	}
	return LineCheck{ 0, 0, prev };
}

// The head in two pieces split at `split`, the second piece's offsets
// counted in the whole head.
LineCheck
checkLinesInTwoPieces(const std::string &head, size_t split) {
	LineCheck check{ 0, 0, 0 };
	check.result = checkHttpHeadLines(head.data(), split, check.lastByte, check.errorOffset);
	if (check.result != 0) {
		return check;
	}
	check.result = checkHttpHeadLines(head.data() + split, head.size() - split,
		check.lastByte, check.errorOffset);
	if (check.result != 0) {
		// An error at the very start of a piece may name the byte before it.
		check.errorOffset += (check.errorOffset == 0 && split > 0
			&& head[split - 1] == '\r' && head[split] != '\n') ? split - 1 : split;
	}
	return check;
}

} // namespace

// Heads made of line breaks, spaces, colons and text, in every length up to
// 40 and split at every byte, give the answer and the offset of the rules
// as they read.
TEST(HttpHeadSyntaxTest, LineRulesHoldForEveryHeadAndSplit) {
	const char alphabet[] = { 'a', 'b', '\r', '\n', ' ', '\t', ':', '\r', '\n' };
	std::mt19937 random(42);
	std::uniform_int_distribution<unsigned int> pick(0, sizeof(alphabet) - 1);
	std::uniform_int_distribution<unsigned int> textRun(0, 20);
	for (unsigned int n = 0; n < 4000; n++) {
		std::string head;
		while (head.size() < n % 41) {
			// Runs of plain text, as real heads have, between the others.
			head.append(textRun(random) % 3 == 0 ? textRun(random) : 0, 'x');
			head += alphabet[pick(random)];
		}
		head.resize(n % 41);
		LineCheck expected = checkLinesByDefinition(head, 0);
		for (size_t split = 0; split <= head.size(); split++) {
			ASSERT_TRUE(expected == checkLinesInTwoPieces(head, split))
				<< "head \"" << head << "\" split at " << split;
		}
	}
}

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
