// Reader for the ini files of an installation's location configuration: named
// sections of "key = value" lines. The whole file is parsed by the IniFile
// constructor; the result is read-only afterwards and may be shared between
// threads.
#ifndef _CORVANE_INI_FILE_H_
#define _CORVANE_INI_FILE_H_

#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>

class IniFileSection {
public:
	explicit IniFileSection(const std::string &sectionName);

	bool hasKey(const std::string &key) const;
	// The value, or an empty string when the key is absent.
	std::string get(const std::string &key) const;
	// Inserts or overwrites.
	void set(const std::string &key, const std::string &value);
	const std::string &getSectionName() const { return sectionName; }

private:
	std::string sectionName;
	std::map<std::string, std::string> values;
};

typedef std::shared_ptr<IniFileSection> IniFileSectionPtr;

class IniFileLexer {
public:
	struct Token {
		enum Kind {
			T_UNKNOWN = 0,
			T_NEWLINE,
			T_SECTION_NAME,
			T_IDENTIFIER,
			T_ASSIGNMENT,
			T_TEXT,
			T_EOF
		};

		// A syntax error. Deliberately not part of the program's exception
		// family: callers that catch only that family let it pass.
		class ExpectanceException: public std::exception {
		public:
			// "On line %i, column %i: Expected '%c', got '%c' instead."
			ExpectanceException(char expected, char got, int line, int column);
			// "On line %i, column %i: Expected '%c', got '%s' instead." (end of file)
			ExpectanceException(char expected, const char *got, int line, int column);
			// "On line %i, column %i: Expected '%s', got '%s' instead."
			ExpectanceException(Kind expected, const Token &got);
			const char *what() const noexcept override { return message; }

		private:
			char message[255];
		};

		Kind kind;
		std::string value;
		int line;
		int column;

		Token(Kind kind, const std::string &value, int line, int column);
		static const char *identityByKind(Kind kind);
	};

	typedef std::shared_ptr<Token> TokenPtr;

	// Throws FileSystemException when the file cannot be opened.
	explicit IniFileLexer(const std::string &fileName);

	// Consumes and returns the next token.
	Token getToken();
	// Returns the next token without consuming it.
	TokenPtr peekToken();

private:
	std::ifstream iniFileStream;
	// As if a newline had just been consumed, so that a file may begin with
	// an empty line.
	char lastConsumedChar = '\n';
	int peekedChar = 0;
	bool readAheadPending = false;
	int line = 1;
	int column = 1;
	TokenPtr readAheadToken;

	void accept();
	void ignore();
	void expect(char c);
	void expectAndAccept(char c);
	void ignoreWhileNotNewLine();
	Token tokenizeSection();
	Token tokenizeWord(Token::Kind kind);
	Token tokenizeAssignment();
	Token tokenizeText();
	Token tokenizeUnknown();
};

class IniFile {
public:
	// Opens and parses the file. Throws FileSystemException when it cannot
	// be opened and IniFileLexer::Token::ExpectanceException on a syntax
	// error. Content that stops making sense ends the parse without error.
	explicit IniFile(const std::string &name);

	// The section of that name, or an empty pointer.
	IniFileSectionPtr section(const std::string &name) const;
	bool hasSection(const std::string &name) const;
	const std::string &getName() const { return name; }

private:
	class IniFileParser;

	std::string name;
	std::map<std::string, IniFileSectionPtr> sections;

	// Keeps the first section of a name.
	void addSection(const IniFileSectionPtr &section);
};

#endif
