/*
 * Reads an ini file in one pass and keeps its sections in a map by name. The lexer looks one
 * character ahead and decides what a character means from the last one it consumed: after a
 * newline a word is a key, after "=" the rest of the line is a value. The parser pulls tokens from
 * it, peeking to choose whether another section or key follows and consuming to insist on a
 * certain kind. Peeking and consuming share a single read-ahead token in the lexer. Parsing runs
 * inside the IniFile constructor, and the lexer with its open file is gone when that returns.
 */
#include <Utils/IniFile.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include <Exceptions.h>

using namespace std;

// ---- IniFileSection ----

IniFileSection::IniFileSection(const string &_sectionName)
	: sectionName(_sectionName)
{ }

bool
IniFileSection::hasKey(const string &key) const {
	return values.find(key) != values.end();
}

string
IniFileSection::get(const string &key) const {
	map<string, string>::const_iterator it = values.find(key);
	return it == values.end() ? string() : it->second;
}

void
IniFileSection::set(const string &key, const string &value) {
	values[key] = value;
}

// ---- Tokens and their errors ----

typedef IniFileLexer::Token Token;

Token::Token(Kind _kind, const string &_value, int _line, int _column)
	: kind(_kind),
	  value(_value),
	  line(_line),
	  column(_column)
{ }

// Indexed by the enum's value, so the names must stay in the order of Kind.
const char *
Token::identityByKind(Kind kind) {
	static const char *const NAMES[] = {
		"<T_UNKNOWN>", "<T_NEWLINE>", "<T_SECTION_NAME>", "<T_IDENTIFIER>",
		"<T_ASSIGNMENT>", "<T_TEXT>", "<T_EOF>"
	};
	return NAMES[kind];
}

Token::ExpectanceException::ExpectanceException(char expected, char got, int line, int column) {
	snprintf(message, sizeof(message),
		"On line %i, column %i: Expected '%c', got '%c' instead.",
		line, column, expected, got);
}

Token::ExpectanceException::ExpectanceException(char expected, const char *got, int line, int column) {
	snprintf(message, sizeof(message),
		"On line %i, column %i: Expected '%c', got '%s' instead.",
		line, column, expected, got);
}

// Shows the expected kind by name but the offending token by its text. That text can be long;
// snprintf cuts the message to the buffer.
Token::ExpectanceException::ExpectanceException(Kind expected, const Token &got) {
	snprintf(message, sizeof(message),
		"On line %i, column %i: Expected '%s', got '%s' instead.",
		got.line, got.column, identityByKind(expected), got.value.c_str());
}

// ---- IniFileLexer ----

IniFileLexer::IniFileLexer(const string &fileName) {
	iniFileStream.open(fileName.c_str());
	if (!iniFileStream.is_open()) {
		// Taken before the message is put together, because string allocation may change errno.
		int e = errno;
		throw FileSystemException("Cannot open file '" + fileName + "' for reading",
			e, fileName);
	}
}

// Consumes one character, records it in lastConsumedChar and moves the look-ahead on. The position
// follows the character: a newline starts the next line at column 1.
void
IniFileLexer::accept() {
	if (peekedChar == EOF) {
		return;
	}
	lastConsumedChar = (char) iniFileStream.get();
	peekedChar = iniFileStream.peek();
	column++;
	if (lastConsumedChar == '\n') {
		line++;
		column = 1;
	}
}

// Drops one character without touching lastConsumedChar. In "key = value" the blank after "=" goes
// this way, so getToken() still sees "=" as the last character and reads a value.
void
IniFileLexer::ignore() {
	if (peekedChar == EOF) {
		return;
	}
	// Records the character that is dropped, so that ignoreWhileNotNewLine()
	// stops after having dropped the newline.
	peekedChar = iniFileStream.peek();
	column++;
	iniFileStream.get();
	if (peekedChar == '\n') {
		line++;
		column = 1;
	}
}

// Checks the next character without consuming it, and refreshes peekedChar so that accept() can
// follow.
void
IniFileLexer::expect(char c) {
	peekedChar = iniFileStream.peek();
	if (peekedChar == c) {
		return;
	}
	if (peekedChar == EOF) {
		throw Token::ExpectanceException(c, Token::identityByKind(Token::T_EOF),
			line, column + 1);
	} else if (peekedChar == '\n') {
		throw Token::ExpectanceException(c, '\n', line + 1, 0);
	} else {
		throw Token::ExpectanceException(c, (char) peekedChar, line, column + 1);
	}
}

void
IniFileLexer::expectAndAccept(char c) {
	expect(c);
	accept();
}

void
IniFileLexer::ignoreWhileNotNewLine() {
	while (iniFileStream.good() && peekedChar != '\n') {
		ignore();
	}
}

// Takes the int from peek(), which is EOF or a value from 0 to 255, as isalnum() requires. A plain
// char could be negative.
static bool
isWordChar(int ch) {
	return ch != EOF && (isalnum(ch) || ch == '_' || ch == '-');
}

// May return an empty word and consume nothing when the next character is not a word character.
// The parser then fails on the token that follows.
Token
IniFileLexer::tokenizeWord(Token::Kind kind) {
	int tokenLine = line;
	int tokenColumn = column;
	string result;
	while (isWordChar(peekedChar)) {
		accept();
		result.append(1, lastConsumedChar);
	}
	return Token(kind, result, tokenLine, tokenColumn);
}

// Blanks are not skipped between the brackets, so "[ name ]" is a syntax error.
Token
IniFileLexer::tokenizeSection() {
	expectAndAccept('[');
	Token sectionName = tokenizeWord(Token::T_SECTION_NAME);
	expectAndAccept(']');
	return sectionName;
}

Token
IniFileLexer::tokenizeAssignment() {
	expectAndAccept('=');
	return Token(Token::T_ASSIGNMENT, "=", line, column);
}

// Leading blanks are already gone when this runs, but trailing ones stay in the value. A semicolon
// inside the value is ordinary text.
Token
IniFileLexer::tokenizeText() {
	int tokenLine = line;
	int tokenColumn = column;
	string result;
	while (peekedChar != '\n' && peekedChar != EOF) {
		accept();
		result.append(1, lastConsumedChar);
	}
	return Token(Token::T_TEXT, result, tokenLine, tokenColumn);
}

// Swallows the rest of the file into one token. For "key value" without "=", this is what the
// parser receives where it expects an assignment.
Token
IniFileLexer::tokenizeUnknown() {
	int tokenLine = line;
	int tokenColumn = column;
	string result;
	while (peekedChar != EOF) {
		accept();
		result.append(1, lastConsumedChar);
	}
	return Token(Token::T_UNKNOWN, result, tokenLine, tokenColumn);
}

Token
IniFileLexer::getToken() {
	// A token that was peeked is handed out first; the stream already stands behind it.
	if (readAheadPending) {
		readAheadPending = false;
		return *readAheadToken;
	}

	while (iniFileStream.good()) {
		peekedChar = iniFileStream.peek();
		switch (peekedChar) {
		case '\n':
			// The newline that ended the previous line has been reported, so empty lines add no
			// further tokens.
			if (lastConsumedChar == '\n') {
				// An empty line.
				ignore();
				continue;
			}
			accept();
			return Token(Token::T_NEWLINE, "\n", line, column);
		case ';':
			ignoreWhileNotNewLine();
			continue;
		case '=':
			return tokenizeAssignment();
		case '[':
			return tokenizeSection();
		case EOF:
			return Token(Token::T_EOF, "<END_OF_FILE>", line, column);
		default:
			if (peekedChar == ' ' || peekedChar == '\t') {
				ignore();
				continue;
			}
			if (lastConsumedChar == '\n') {
				return tokenizeWord(Token::T_IDENTIFIER);
			} else if (lastConsumedChar == '=') {
				return tokenizeText();
			} else {
				return tokenizeUnknown();
			}
		}
	}

	// Reached when the stream is already exhausted on entry, so asking again after the end keeps
	// giving the end token.
	return Token(Token::T_EOF, "<END_OF_FILE>", line, column);
}

IniFileLexer::TokenPtr
IniFileLexer::peekToken() {
	if (!readAheadPending) {
		// The flag is set only after getToken() returns. Set earlier, it would make getToken()
		// hand back the old read-ahead token.
		readAheadToken = make_shared<Token>(getToken());
		readAheadPending = true;
	}
	return readAheadToken;
}

// ---- IniFile and its parser ----

class IniFile::IniFileParser {
public:
	IniFileParser(IniFileLexer &_lexer, IniFile &_iniFile)
		: lexer(_lexer),
		  iniFile(_iniFile)
	{ }

	// Stops at the first token that is not a section name. A file that begins with a key therefore
	// yields no sections and no error.
	void parseSections() {
		while (lexer.peekToken()->kind == Token::T_SECTION_NAME) {
			parseSection();
		}
	}

private:
	IniFileLexer &lexer;
	IniFile &iniFile;

	void parseSection() {
		string sectionName = acceptAndReturnif(Token::T_SECTION_NAME).value;
		acceptIfEOL();
		IniFileSectionPtr section = make_shared<IniFileSection>(sectionName);
		// The section enters the map while still empty; map and parser share the object, so keys
		// read afterwards show up there. When the name is already taken, this section is filled
		// all the same and then discarded.
		iniFile.addSection(section);
		parseSectionBody(*section);
	}

	void parseSectionBody(IniFileSection &section) {
		while (lexer.peekToken()->kind == Token::T_IDENTIFIER) {
			parseKeyValue(section);
		}
	}

	// The line "port = 80" arrives as identifier, assignment, text and newline. A key with nothing
	// after "=" fails, because a newline comes where text is required. When a key repeats within a
	// section, the later value wins.
	void parseKeyValue(IniFileSection &section) {
		string key = acceptAndReturnif(Token::T_IDENTIFIER).value;
		acceptif(Token::T_ASSIGNMENT);
		string value = acceptAndReturnif(Token::T_TEXT).value;
		acceptIfEOL();
		section.set(key, value);
	}

	void acceptif(Token::Kind expectedKind) {
		acceptAndReturnif(expectedKind);
	}

	Token acceptAndReturnif(Token::Kind expectedKind) {
		Token token = lexer.getToken();
		if (token.kind != expectedKind) {
			throw Token::ExpectanceException(expectedKind, token);
		}
		return token;
	}

	// The end of the file counts as a line end, so the last line needs no newline.
	void acceptIfEOL() {
		Token token = lexer.getToken();
		if (token.kind != Token::T_NEWLINE && token.kind != Token::T_EOF) {
			throw Token::ExpectanceException(Token::T_NEWLINE, token);
		}
	}
};

// An exception from the lexer or parser leaves the constructor, so a half-read IniFile never
// reaches the caller.
IniFile::IniFile(const string &_name)
	: name(_name)
{
	IniFileLexer lexer(name);
	IniFileParser parser(lexer, *this);
	parser.parseSections();
}

void
IniFile::addSection(const IniFileSectionPtr &section) {
	sections.insert(make_pair(section->getSectionName(), section));
}

IniFileSectionPtr
IniFile::section(const string &sectionName) const {
	map<string, IniFileSectionPtr>::const_iterator it = sections.find(sectionName);
	return it == sections.end() ? IniFileSectionPtr() : it->second;
}

bool
IniFile::hasSection(const string &sectionName) const {
	return sections.find(sectionName) != sections.end();
}
