#include <gtest/gtest.h>

#include <Exceptions.h>
#include <Utils/IniFile.h>
#include <TestSupport.h>

using namespace std;

namespace {

class IniFileTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;

	string write(const string &content) {
		string path = dir.file("locations.ini");
		TestSupport::writeFile(path, content);
		return path;
	}

	string parseError(const string &content) {
		try {
			IniFile file(write(content));
		} catch (const IniFileLexer::Token::ExpectanceException &e) {
			return e.what();
		}
		return "(no error)";
	}
};

TEST_F(IniFileTest, ReadsSectionsAndKeys) {
	IniFile file(write(
		"\n"
		"[locations]\n"
		"bin_dir = /opt/corvane/bin\n"
		"  \t \n"
		"; a comment line\n"
		"\n"
		"support_binaries_dir=/opt/corvane/support\n"
		"value_with_comment = a ; b\n"
		"repeated = first\n"
		"repeated = second\n"
		"[other-section_2]\n"
		"key = v = w  \n"));

	IniFileSectionPtr locations = file.section("locations");
	ASSERT_TRUE(locations != nullptr);
	EXPECT_EQ("locations", locations->getSectionName());
	EXPECT_EQ("/opt/corvane/bin", locations->get("bin_dir"));
	EXPECT_EQ("/opt/corvane/support", locations->get("support_binaries_dir"));
	EXPECT_EQ("a ; b", locations->get("value_with_comment"));
	EXPECT_EQ("second", locations->get("repeated"));
	EXPECT_FALSE(locations->hasKey("missing"));
	EXPECT_EQ("", locations->get("missing"));

	IniFileSectionPtr other = file.section("other-section_2");
	ASSERT_TRUE(other != nullptr);
	EXPECT_EQ("v = w  ", other->get("key"));
	EXPECT_TRUE(file.section("nonexistent") == nullptr);
	EXPECT_EQ(dir.file("locations.ini"), file.getName());
}

TEST_F(IniFileTest, FirstSectionOfANameWins) {
	IniFile file(write("[a]\nx = 1\n[a]\nx = 2\ny = 3\n"));
	EXPECT_EQ("1", file.section("a")->get("x"));
	EXPECT_FALSE(file.section("a")->hasKey("y"));
}

TEST_F(IniFileTest, ContentThatStopsMakingSenseEndsTheParseQuietly) {
	IniFile noHeader(write("key = value\n[a]\nx = 1\n"));
	EXPECT_TRUE(noHeader.section("a") == nullptr);

	IniFile empty(write(""));
	EXPECT_TRUE(empty.section("a") == nullptr);
}

struct SyntaxErrorCase {
	const char *name;
	const char *content;
	const char *message;
};

TEST_F(IniFileTest, SyntaxErrors) {
	const SyntaxErrorCase cases[] = {
		{ "empty value", "[a]\nkey =\n",
			"On line 3, column 1: Expected '<T_TEXT>', got '\n' instead." },
		{ "dotted key", "[a]\nkey.sub = 1\n",
			"On line 2, column 4: Expected '<T_ASSIGNMENT>', got '.sub = 1\n' instead." },
		{ "blank inside brackets", "[a b]\n",
			"On line 1, column 4: Expected ']', got ' ' instead." },
		{ "comment after header", "[a] ; note\nkey = 1\n",
			"On line 2, column 1: Expected '<T_NEWLINE>', got 'key = 1\n' instead." },
		{ "CR LF line ends", "[a]\r\nkey = 1\r\n",
			"On line 1, column 4: Expected '<T_NEWLINE>', got '\r\nkey = 1\r\n' instead." },
		{ "unterminated header", "[abc",
			"On line 1, column 6: Expected ']', got '<T_EOF>' instead." },
		{ "header broken by newline", "[abc\n",
			"On line 2, column 0: Expected ']', got '\n' instead." },
	};
	for (const SyntaxErrorCase &c : cases) {
		EXPECT_EQ(c.message, parseError(c.content)) << c.name;
	}
}

TEST_F(IniFileTest, SyntaxErrorIsNotPartOfTheProgramsExceptionFamily) {
	string path = write("[a]\nkey =\n");
	try {
		IniFile file(path);
		FAIL() << "expected an error";
	} catch (const qel::tracable_exception &) {
		FAIL() << "caught as a program exception";
	} catch (const std::exception &) {
		SUCCEED();
	}
}

TEST_F(IniFileTest, LongTokenInMessageIsTruncated) {
	string message = parseError("[a]\nkey.x" + string(1000, 'y') + "\n");
	EXPECT_EQ(254u, message.size());
}

TEST_F(IniFileTest, MissingFile) {
	try {
		IniFile file(dir.file("missing.ini"));
		FAIL() << "expected an error";
	} catch (const FileSystemException &e) {
		EXPECT_EQ(ENOENT, e.code());
		EXPECT_NE(string::npos, string(e.what()).find(
			"Cannot open file '" + dir.file("missing.ini") + "' for reading"));
	}
}

} // namespace
