// String and number utilities: splitting, stripping and comparing, search and
// replace, number parsing and formatting (decimal, hexadecimal, base 36, into
// caller buffers for the hot paths), C, URL and HTML escaping, durations in
// words, ASCII lower-casing and scanners that read NUL-terminated text one
// word at a time (/proc files, ps output).
//
// Free functions without state: any thread may call any of them at any time.
// They never log. Text arguments are views; results are owned strings.
#ifndef _CORVANE_STR_INT_TOOLS_STR_INT_UTILS_H_
#define _CORVANE_STR_INT_TOOLS_STR_INT_UTILS_H_

#include <cstddef>
#include <cstring>
#include <ctime>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <StaticString.h>

// Thrown by the word scanners when the text ends too early. No payload.
class ParseException { };

// Every integer formatter writes digits from this alphabet.
extern const char DIGIT_ALPHABET[];
extern const char INTEGER_TO_OTHER_BASE_OVERFLOW_MESSAGE[];


/***** Splitting, stripping and comparing *****/

// Clears `output`, then appends the pieces between occurrences of `sep`.
// An empty text gives no piece; "," gives two empty pieces.
void split(const StaticString &str, char sep, std::vector<std::string> &output);
void split(const StaticString &str, char sep, std::vector<StaticString> &output);

// Like split(), but every piece keeps its terminating separator, and no
// empty last piece follows a final separator.
void splitIncludeSep(const StaticString &str, char sep, std::vector<std::string> &output);
void splitIncludeSep(const StaticString &str, char sep, std::vector<StaticString> &output);

// Without leading and trailing spaces, tabs and line feeds.
std::string strip(const StaticString &str);

bool startsWith(const StaticString &str, const StaticString &prefix);
bool endsWith(const StaticString &str, const StaticString &suffix);

// For secrets: equal-length inputs always take the same time.
bool constantTimeCompare(const StaticString &a, const StaticString &b);

// Non-empty and only digits.
bool looksLikePositiveNumber(const StaticString &str);

// Moves `*cursor` forward over spaces (0x20) while it is before `end`.
void skipLeadingWhitespaces(const char **cursor, const char *end);
// Moves `*endCursor` back over spaces while it is after `begin`.
void skipTrailingWhitespaces(const char *begin, const char **endCursor);

// Lowers "A".."Z"; every other byte is copied. `output` may be `input`.
void convertLowerCase(const unsigned char *input, unsigned char *output, std::size_t length);


/***** Replacing and building *****/

// Replaces the first occurrence of `toFind`.
std::string replaceString(const StaticString &str, const StaticString &toFind,
	const StaticString &replaceWith);

// Replaces occurrences until none is left, including ones that a
// replacement forms with the text around it ("aab", "ab" -> "b" gives "b").
// When the replacement itself contains `toFind`, every occurrence of the
// original text is replaced once, left to right, so the call terminates.
std::string replaceAll(const StaticString &str, const StaticString &toFind,
	const StaticString &replaceWith);

// prefix + middle + postfix, the middle cut so that the whole fits `max`.
// Throws ArgumentException when prefix and postfix alone reach `max`.
std::string fillInMiddle(unsigned int max, const std::string &prefix,
	const std::string &middle, const std::string &postfix = std::string());

// Writes `str`, shortening every stretch before a token byte (any byte of
// `tokens`) to `maxBetweenTokens` bytes; the stretch from the last token on
// is written whole. "agent/Core/Group" with "/" and 3 gives "age/Cor/Group".
void truncateBeforeTokens(const char *str, const StaticString &tokens,
	unsigned int maxBetweenTokens, std::ostream &stream);

// Copies as much of `data` as fits before `end` and returns pos + size even
// when less was copied: a chain of calls detects the shortage by comparing
// its final position with `end`. Inline, so that a piece of constant size
// (a literal) that fits is copied by a few moves.
//
// appendTruncatedData is its out-of-line part, for a piece that does not fit
// whole.
char *appendTruncatedData(char *pos, const char *end, const char *data, std::size_t size);

inline char *
appendData(char *pos, const char *end, const char *data, std::size_t size) {
	if (__builtin_expect(pos <= end && size <= std::size_t(end - pos), 1)) {
		std::memcpy(pos, data, size);
		return pos + size;
	}
	return appendTruncatedData(pos, end, data, size);
}

inline char *
appendData(char *pos, const char *end, const StaticString &data) {
	return appendData(pos, end, data.data(), data.size());
}

void reverseString(char *str, std::size_t size);

// "['a', 'b']"; "[]" when empty.
std::string toString(const std::vector<std::string> &vec);
std::string toString(const std::vector<StaticString> &vec);


/***** Parsing numbers *****/
// None throws or checks overflow (results wrap); non-numbers give 0.

// Skip leading spaces, then read decimal digits. No sign.
unsigned long long stringToULL(const StaticString &str);
unsigned int stringToUint(const StaticString &str);
// Like stringToULL(), with an optional "-" directly before the digits.
long long stringToLL(const StaticString &str);
int stringToInt(const StaticString &str);
// Hexadecimal digits of either case from the first byte on; no "0x".
unsigned long long hexToULL(const StaticString &str);
unsigned int hexToUint(const StaticString &str);
// Base 36, letters of either case.
unsigned long long hexatriToULL(const StaticString &str);
// The C library's base-10 strtol.
int atoi(const std::string &s);
long atol(const std::string &s);


/***** Formatting numbers *****/

// As a standard stream writes `value` by default.
template<typename T>
std::string
toString(const T &value) {
	std::ostringstream stream;
	stream << value;
	return stream.str();
}

// printf "%f", at most 63 characters.
std::string doubleToString(double value);
std::string pointerToIntString(const void *pointer);
// Two lower-case digits per byte.
std::string toHex(const StaticString &data);
// Writes exactly 2 * data.size() digits, no NUL.
void toHex(const StaticString &data, char *output, bool upperCase = false);
// The values must not be negative.
std::string integerToHex(long long value);
std::string integerToHexatri(long long value);

template<typename IntegerType>
inline bool
integerIsNegative(IntegerType value) {
	if constexpr (std::is_signed<IntegerType>::value) {
		return value < 0;
	} else {
		(void) value;
		return false;
	}
}

// Writes the digits of `value` (which must not be negative) and a NUL into
// `output`, which holds `maxlen` bytes, and returns the number of digits.
// Throws std::length_error when they do not fit; `output` then holds
// partial digits.
template<typename IntegerType, int radix>
unsigned int
integerToOtherBase(IntegerType value, char *output, unsigned int maxlen) {
	if (maxlen < 2) {
		throw std::length_error(INTEGER_TO_OTHER_BASE_OVERFLOW_MESSAGE);
	}

	const unsigned long long r = radix;
	unsigned long long v = static_cast<unsigned long long>(value);
	if (maxlen >= 4 && !integerIsNegative(value) && v < r * r * r) {
		// Short values: no reversing.
		if (v < r) {
			output[0] = DIGIT_ALPHABET[v];
			output[1] = '\0';
			return 1;
		} else if (v < r * r) {
			output[0] = DIGIT_ALPHABET[v / r];
			output[1] = DIGIT_ALPHABET[v % r];
			output[2] = '\0';
			return 2;
		} else {
			output[0] = DIGIT_ALPHABET[v / (r * r)];
			output[1] = DIGIT_ALPHABET[(v / r) % r];
			output[2] = DIGIT_ALPHABET[v % r];
			output[3] = '\0';
			return 3;
		}
	}

	IntegerType remainder = value;
	unsigned int size = 0;
	do {
		output[size] = DIGIT_ALPHABET[remainder % radix];
		remainder /= radix;
		size++;
	} while (remainder != 0 && size < maxlen - 1);

	if (remainder != 0) {
		throw std::length_error(INTEGER_TO_OTHER_BASE_OVERFLOW_MESSAGE);
	}
	reverseString(output, size);
	output[size] = '\0';
	return size;
}

// Number of digits integerToOtherBase() writes for `value` (1 for 0).
template<typename IntegerType, int radix>
unsigned int
integerSizeInOtherBase(IntegerType value) {
	unsigned int size = 1;
	value /= radix;
	while (value != 0) {
		size++;
		value /= radix;
	}
	return size;
}

unsigned int uintToString(unsigned int value, char *output, unsigned int maxlen);
unsigned int uintSizeAsString(unsigned int value);


/***** Time *****/

// Microseconds until the next multiple of `multiple` (`multiple` itself when
// `now` is a multiple). `now` 0 means the current time; may then throw
// TimeRetrievalException. `multiple` must not be 0.
unsigned long long timeToNextMultipleULL(unsigned long long multiple,
	unsigned long long now = 0);
// The same in floating point; `multiple` must not be 0.
double timeToNextMultipleD(unsigned int multiple, double now);
// "1d 1h 1m 1s" style. `toTime` 0 means now; may then throw
// TimeRetrievalException.
std::string distanceOfTimeInWords(std::time_t fromTime, std::time_t toTime = 0);


/***** Escaping and decoding *****/

// Tab, line feed, carriage return and escape as \t \n \r \e, other bytes
// outside printable ASCII as three octal digits (\000).
std::string cEscapeString(const StaticString &input);
// "+" is a space, "%XX" a byte. Throws SyntaxError when a "%" is not
// followed by two more bytes.
std::string urldecode(const StaticString &url);
// Escapes markup characters and control bytes; invalid UTF-8 becomes "?".
std::string escapeHTML(const StaticString &input);


/***** Word scanners over NUL-terminated text *****/
// A cursor is advanced past what was read. ParseException leaves it where
// the scan stopped.

// Advances over spaces (0x20).
void skipLeadingWhitespaces(const char **cursor);
// The bytes up to the next space, line feed or NUL; the cursor is left on
// that byte. Throws when only spaces stand before a line feed or NUL.
StaticString readNextWord(const char **cursor);
long long readNextWordAsLongLong(const char **cursor);
int readNextWordAsInt(const char **cursor);
// The text up to the next line feed, without spaces around it; "" when the
// line is empty. Throws when no line feed follows.
std::string readRestOfLine(const char *data);
// Moves the cursor past the next line feed; false (cursor kept) when none.
bool skipToNextLine(const char **cursor);

#endif /* _CORVANE_STR_INT_TOOLS_STR_INT_UTILS_H_ */
