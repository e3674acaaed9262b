/*
 * String helpers: splitting, comparing, replacing, number parsing and formatting, durations,
 * escaping and a small word scanner. Public functions are mostly thin wrappers that choose types
 * and options for a few shared templates, such as splitInto, parseDigits and convertNextWord. Text
 * with a length comes in as StaticString and is never read past its end, whereas the scanners that
 * take only a cursor need NUL-terminated text. Those scanners share the caller's cursor:
 * readNextWord stops on a newline, and skipToNextLine moves past it. The functions keep no state
 * between calls.
 */
#include <StrIntTools/StrIntUtils.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

// A digit's value is its index, which covers bases up to 36; lower-case hexadecimal uses the first
// 16 entries.
const char DIGIT_ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char INTEGER_TO_OTHER_BASE_OVERFLOW_MESSAGE[] =
	"Buffer not large enough to for integerToOtherBase()";

namespace {
	const char FILL_IN_MIDDLE_IMPOSSIBLE_MESSAGE[] =
		"Impossible to build string with the given size constraint.";
	const char INVALID_URL_ENCODING_MESSAGE[] = "Invalid URL encoded string";
}

namespace {

// Shared by the four public split functions. The output is cleared before the input is read, so
// `str` must not view bytes owned by `output`. With StaticString pieces the results point into the
// input and live only as long as it does.
template<typename Collection>
void
splitInto(const StaticString &str, char sep, Collection &output, bool includeSep) {
	typedef typename Collection::value_type Piece;
	output.clear();
	if (str.empty()) {
		return;
	}

	std::size_t start = 0;
	std::size_t pos;
	while ((pos = str.find(sep, start)) != StaticString::npos) {
		// Splitting "a,b" at the comma gives "a" and "b", or "a," and "b" when the separator is
		// included.
		std::size_t end = includeSep ? pos + 1 : pos;
		output.push_back(Piece(str.data() + start, end - start));
		start = pos + 1;
	}
	// Without separators a trailing one yields a last empty piece: "a," gives "a" and "". With
	// separators included, "a," is already complete and nothing is added.
	if (!includeSep || start < str.size()) {
		output.push_back(Piece(str.data() + start, str.size() - start));
	}
}

bool
isStripped(char c) {
	// Carriage return is not in the set, so strip() leaves the "\r" of a "\r\n" ending in place.
	return c == ' ' || c == '\t' || c == '\n';
}

// Gives "['a', 'b']", or "[]" for an empty list. Quotes inside an element are not escaped.
template<typename Collection>
std::string
listToString(const Collection &vec) {
	std::string result = "[";
	for (typename Collection::const_iterator it = vec.begin(); it != vec.end(); it++) {
		if (it != vec.begin()) {
			result.append(", ");
		}
		result.append("'");
		result.append(it->data(), it->size());
		result.append("'");
	}
	result.append("]");
	return result;
}

int
digitValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	} else if (c >= 'a' && c <= 'z') {
		return c - 'a' + 10;
	} else if (c >= 'A' && c <= 'Z') {
		return c - 'A' + 10;
	} else {
		// Above the radixes used here (10, 16 and 36), so a character that is no digit ends the
		// number.
		return 99;
	}
}

// Reads up to the first character that is no digit in this radix; no digits at all give 0. "7fz"
// in base 16 is 7 * 16 + 15 = 127, stopping at the "z". The instantiations use unsigned types, so
// a number that is too large wraps around instead of being undefined.
template<typename IntegerType>
IntegerType
parseDigits(const char *pos, const char *end, int radix) {
	IntegerType result = 0;
	int digit;
	while (pos < end && (digit = digitValue(*pos)) < radix) {
		result = result * radix + digit;
		pos++;
	}
	return result;
}

template<typename IntegerType>
IntegerType
parseDecimal(const StaticString &str, bool allowSign) {
	const char *pos = str.data();
	const char *end = pos + str.size();
	skipLeadingWhitespaces(&pos, end);
	// When signs are not allowed, a "-" stays in place and stops the digit loop at once, so "-5"
	// reads as 0.
	bool negative = allowSign && pos < end && *pos == '-';
	if (negative) {
		pos++;
	}
	IntegerType result = parseDigits<IntegerType>(pos, end, 10);
	// Two's complement negation, so that wrapped values stay well-defined.
	return negative ? IntegerType(0) - result : result;
}

// 0x20 for every byte of `word` in "A".."Z", without branching per byte.
std::uint64_t
upperCaseBits(std::uint64_t word) {
	// Multiplying a byte value by this constant repeats it in all eight bytes of the word.
	const std::uint64_t ones = 0x0101010101010101ULL;
	// With the high bits cleared, the additions below reach at most 0x7F + 0x3F = 0xBE per byte,
	// so no carry spills into the neighbouring byte.
	std::uint64_t low7 = word & (0x7F * ones);
	std::uint64_t aboveZ = low7 + (0x7F - 'Z') * ones;   // high bit: byte > 'Z'
	std::uint64_t atLeastA = low7 + (0x80 - 'A') * ones; // high bit: byte >= 'A'
	// Bytes of 0x80 and up lost their high bit above and could pass for letters; this mask
	// excludes them.
	std::uint64_t ascii = ~word & (0x80 * ones);
	// The high bits differ just for "A" to "Z". For 'M' (0x4D) the sums are 0x72 and 0x8C, so the
	// bit is set, and the shift turns 0x80 into 0x20, the distance between upper and lower case.
	return ((atLeastA ^ aboveZ) & ascii) >> 2;
}

unsigned char
lowerCaseByte(unsigned char c) {
	// Must agree with upperCaseBits, since convertLowerCase uses one for whole words and the other
	// for the rest.
	return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Declared here because escapeHTML calls it before its definition. It advances `pos` itself.
void
appendUtf8Sequence(std::string &result, const unsigned char *&pos, const unsigned char *end);

} // anonymous namespace


/***** Splitting, stripping and comparing *****/

void
split(const StaticString &str, char sep, std::vector<std::string> &output) {
	splitInto(str, sep, output, false);
}

void
split(const StaticString &str, char sep, std::vector<StaticString> &output) {
	splitInto(str, sep, output, false);
}

void
splitIncludeSep(const StaticString &str, char sep, std::vector<std::string> &output) {
	splitInto(str, sep, output, true);
}

void
splitIncludeSep(const StaticString &str, char sep, std::vector<StaticString> &output) {
	splitInto(str, sep, output, true);
}

std::string
strip(const StaticString &str) {
	const char *begin = str.data();
	const char *end = begin + str.size();
	while (begin < end && isStripped(*begin)) {
		begin++;
	}
	while (end > begin && isStripped(end[-1])) {
		end--;
	}
	return std::string(begin, end - begin);
}

bool
startsWith(const StaticString &str, const StaticString &prefix) {
	// The size check comes first so that memcmp never reads beyond the shorter string.
	return str.size() >= prefix.size()
		&& std::memcmp(str.data(), prefix.data(), prefix.size()) == 0;
}

bool
endsWith(const StaticString &str, const StaticString &suffix) {
	return str.size() >= suffix.size()
		&& std::memcmp(str.data() + str.size() - suffix.size(),
			suffix.data(), suffix.size()) == 0;
}

bool
constantTimeCompare(const StaticString &a, const StaticString &b) {
	// Different lengths return at once; for equal lengths the loop visits each byte wherever the
	// first difference lies.
	if (a.size() != b.size()) {
		return false;
	}
	// Volatile keeps the compiler from turning this into an early exit.
	volatile unsigned char difference = 0;
	for (std::size_t i = 0; i < a.size(); i++) {
		// OR keeps a difference once it is found, so later equal bytes cannot clear it.
		difference = difference | (a[i] ^ b[i]);
	}
	return difference == 0;
}

bool
looksLikePositiveNumber(const StaticString &str) {
	if (str.empty()) {
		return false;
	}
	// Accepts digits alone: no sign, no spaces. There is no limit on the length, so an accepted
	// string can still wrap around in stringToUint.
	for (std::size_t i = 0; i < str.size(); i++) {
		if (str[i] < '0' || str[i] > '9') {
			return false;
		}
	}
	return true;
}

void
skipLeadingWhitespaces(const char **cursor, const char *end) {
	while (*cursor < end && **cursor == ' ') {
		(*cursor)++;
	}
}

void
skipTrailingWhitespaces(const char *begin, const char **endCursor) {
	while (*endCursor > begin && (*endCursor)[-1] == ' ') {
		(*endCursor)--;
	}
}

void
convertLowerCase(const unsigned char *input, unsigned char *output, std::size_t length) {
	// Loading and storing through memcpy allows unaligned buffers. A word is read completely
	// before it is written, so `input` and `output` may be the same buffer.
	while (length >= 8) {
		std::uint64_t word;
		std::memcpy(&word, input, 8);
		word |= upperCaseBits(word);
		std::memcpy(output, &word, 8);
		input += 8;
		output += 8;
		length -= 8;
	}
	for (std::size_t i = 0; i < length; i++) {
		output[i] = lowerCaseByte(input[i]);
	}
}


/***** Replacing and building *****/

std::string
replaceString(const StaticString &str, const StaticString &toFind,
	const StaticString &replaceWith)
{
	// Replaces the first occurrence only. An empty search string would match at the start, so it
	// is treated as not found.
	std::size_t pos = toFind.empty() ? StaticString::npos : str.find(toFind);
	if (pos == StaticString::npos) {
		return str.toString();
	}
	std::string result;
	// The subtraction cannot wrap: the search string was found, so `str` is at least as long.
	result.reserve(str.size() - toFind.size() + replaceWith.size());
	result.append(str.data(), pos);
	result.append(replaceWith.data(), replaceWith.size());
	result.append(str.data() + pos + toFind.size(), str.size() - pos - toFind.size());
	return result;
}

std::string
replaceAll(const StaticString &str, const StaticString &toFind,
	const StaticString &replaceWith)
{
	std::string result = str.toString();
	if (toFind.empty()) {
		return result;
	}

	// Repeating from the start would find the replacement itself forever.
	bool replacementFeedsSearch = replaceWith.find(toFind) != StaticString::npos;
	std::size_t searchFrom = 0;
	std::size_t pos;
	// Occurrences that a replacement creates are found as well: removing "ab" from "aabb" leaves
	// "ab", which is then removed too.
	while ((pos = StaticString(result).find(toFind, searchFrom)) != StaticString::npos) {
		result.replace(pos, toFind.size(), replaceWith.data(), replaceWith.size());
		if (replacementFeedsSearch) {
			// Continues behind the inserted text: replacing "a" by "aa" in "aba" gives "aabaa".
			searchFrom = pos + replaceWith.size();
		} else {
			// Nothing before `pos` matched, so a new occurrence must overlap
			// the replacement: searching from here equals searching from the
			// start.
			searchFrom = (pos >= toFind.size() - 1) ? pos - (toFind.size() - 1) : 0;
		}
	}
	return result;
}

std::string
fillInMiddle(unsigned int max, const std::string &prefix, const std::string &middle,
	const std::string &postfix)
{
	std::size_t fixedSize = prefix.size() + postfix.size();
	// At least one byte must remain for the middle, so a prefix and postfix that fill `max`
	// exactly are refused too, even when the middle is empty.
	if (fixedSize >= max) {
		throw ArgumentException(FILL_IN_MIDDLE_IMPOSSIBLE_MESSAGE);
	}
	std::string result;
	result.reserve(std::min<std::size_t>(max, fixedSize + middle.size()));
	result.append(prefix);
	// Only the middle is shortened: with a maximum of 10, "abc", "123456" and "xyz" become
	// "abc1234xyz".
	result.append(middle, 0, max - fixedSize);
	result.append(postfix);
	return result;
}

void
truncateBeforeTokens(const char *str, const StaticString &tokens,
	unsigned int maxBetweenTokens, std::ostream &stream)
{
	std::size_t length = std::strlen(str);
	if (length == 0) {
		return;
	}

	// Finds the last token first, because everything from there on is written in full. With the
	// token "/" and a limit of 1, "/usr/lib/file" becomes "/u/l/file".
	const char *lastToken = nullptr;
	for (const char *p = str; p < str + length; p++) {
		if (tokens.find(*p) != StaticString::npos) {
			lastToken = p;
		}
	}
	// Without a token there is nothing to shorten before, so the text is written whole, whatever
	// its length.
	if (lastToken == nullptr) {
		stream.write(str, length);
		return;
	}

	const char *segment = str;
	for (const char *p = str; p < lastToken; p++) {
		if (tokens.find(*p) != StaticString::npos) {
			std::size_t segmentLength = p - segment;
			if (segmentLength > maxBetweenTokens) {
				segmentLength = maxBetweenTokens;
			}
			stream.write(segment, segmentLength);
			// The token byte opens the next segment.
			stream.write(p, 1);
			segment = p + 1;
		}
	}
	// The segment between the last two tokens is still open after the loop and is cut like the
	// others.
	std::size_t segmentLength = lastToken - segment;
	if (segmentLength > maxBetweenTokens) {
		segmentLength = maxBetweenTokens;
	}
	stream.write(segment, segmentLength);
	stream.write(lastToken, str + length - lastToken);
}

char *
appendTruncatedData(char *pos, const char *end, const char *data, std::size_t size) {
	if (pos < end) {
		std::memcpy(pos, data, end - pos);
	}
	return pos + size;
}

void
reverseString(char *str, std::size_t size) {
	std::reverse(str, str + size);
}

std::string
toString(const std::vector<std::string> &vec) {
	return listToString(vec);
}

std::string
toString(const std::vector<StaticString> &vec) {
	return listToString(vec);
}


/***** Parsing numbers *****/

unsigned long long
stringToULL(const StaticString &str) {
	// Leading spaces are skipped and text after the digits is ignored. The result wraps at the
	// type's width, without any error: stringToUint reads "4294967297" as 1.
	return parseDecimal<unsigned long long>(str, false);
}

unsigned int
stringToUint(const StaticString &str) {
	return parseDecimal<unsigned int>(str, false);
}

long long
stringToLL(const StaticString &str) {
	// Parsed as unsigned and converted at the end, so that overflow and the negation happen in
	// unsigned arithmetic.
	return static_cast<long long>(parseDecimal<unsigned long long>(str, true));
}

int
stringToInt(const StaticString &str) {
	return static_cast<int>(parseDecimal<unsigned int>(str, true));
}

unsigned long long
hexToULL(const StaticString &str) {
	// No spaces or prefix are skipped, unlike in the decimal parsers: "0x10" gives 0, since "x" is
	// no hexadecimal digit.
	return parseDigits<unsigned long long>(str.data(), str.data() + str.size(), 16);
}

unsigned int
hexToUint(const StaticString &str) {
	return parseDigits<unsigned int>(str.data(), str.data() + str.size(), 16);
}

unsigned long long
hexatriToULL(const StaticString &str) {
	return parseDigits<unsigned long long>(str.data(), str.data() + str.size(), 36);
}

int
atoi(const std::string &s) {
	// Follows strtol, unlike stringToInt: it skips all leading white space, accepts a "+" and
	// clamps to the range of long before the cast narrows the value.
	return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
}

long
atol(const std::string &s) {
	return std::strtol(s.c_str(), nullptr, 10);
}


/***** Formatting numbers *****/

std::string
doubleToString(double value) {
	char buf[64];
	// Six decimals: 1.5 gives "1.500000". snprintf returns the length the full text would have,
	// which for huge values exceeds the buffer; the return below therefore caps it at the 63
	// characters stored.
	int size = std::snprintf(buf, sizeof(buf), "%f", value);
	if (size < 0) {
		return std::string();
	}
	return std::string(buf, std::min<std::size_t>(size, sizeof(buf) - 1));
}

std::string
pointerToIntString(const void *pointer) {
	return toString(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
}

std::string
toHex(const StaticString &data) {
	std::string result(data.size() * 2, '\0');
	toHex(data, &result[0], false);
	return result;
}

void
toHex(const StaticString &data, char *output, bool upperCase) {
	static const char upperDigits[] = "0123456789ABCDEF";
	const char *digits = upperCase ? upperDigits : DIGIT_ALPHABET;
	// Writes two characters per byte and no NUL, so `output` needs room for twice the input size.
	// The byte is made unsigned first, as a negative char would index outside the digits.
	for (std::size_t i = 0; i < data.size(); i++) {
		unsigned char byte = static_cast<unsigned char>(data[i]);
		output[i * 2] = digits[byte / 16];
		output[i * 2 + 1] = digits[byte % 16];
	}
}

std::string
integerToHex(long long value) {
	char buf[sizeof(long long) * 2 + 1];
	unsigned int size = integerToOtherBase<long long, 16>(value, buf, sizeof(buf));
	return std::string(buf, size);
}

std::string
integerToHexatri(long long value) {
	// 36^13 exceeds 2^64, so 13 digits hold any 64-bit magnitude and one byte is left over.
	char buf[14];
	unsigned int size = integerToOtherBase<long long, 36>(value, buf, sizeof(buf));
	return std::string(buf, size);
}

unsigned int
uintToString(unsigned int value, char *output, unsigned int maxlen) {
	return integerToOtherBase<unsigned int, 10>(value, output, maxlen);
}

unsigned int
uintSizeAsString(unsigned int value) {
	return integerSizeInOtherBase<unsigned int, 10>(value);
}


/***** Time *****/

unsigned long long
timeToNextMultipleULL(unsigned long long multiple, unsigned long long now) {
	assert(multiple != 0);
	if (now == 0) {
		// Zero stands for the current time in microseconds, so `multiple` must then be in
		// microseconds too.
		now = SystemTime::getUsec();
	}
	// A time that is already a multiple gives the whole interval, not 0: with a multiple of 10, 23
	// gives 7 and 20 gives 10.
	return multiple - now % multiple;
}

double
timeToNextMultipleD(unsigned int multiple, double now) {
	assert(multiple != 0);
	return multiple - std::fmod(now, static_cast<double>(multiple));
}

std::string
distanceOfTimeInWords(std::time_t fromTime, std::time_t toTime) {
	if (toTime == 0) {
		toTime = SystemTime::get();
	}
	// The absolute distance is used, so past and future read the same. Subtracting the smaller
	// time keeps the unsigned value from wrapping.
	unsigned long long seconds = (toTime >= fromTime)
		? static_cast<unsigned long long>(toTime - fromTime)
		: static_cast<unsigned long long>(fromTime - toTime);

	std::string result;
	// Once a larger unit is written, each smaller one holds only the remainder and appears even
	// when it is zero: 86400 seconds give "1d 0h 0m 0s", 90061 give "1d 1h 1m 1s".
	bool largerUnit = false;
	if (seconds >= 86400) {
		result.append(toString(seconds / 86400)).append("d ");
		largerUnit = true;
	}
	if (seconds >= 3600) {
		unsigned long long hours = seconds / 3600;
		result.append(toString(largerUnit ? hours % 24 : hours)).append("h ");
		largerUnit = true;
	}
	if (seconds >= 60) {
		unsigned long long minutes = seconds / 60;
		result.append(toString(largerUnit ? minutes % 60 : minutes)).append("m ");
		largerUnit = true;
	}
	result.append(toString(largerUnit ? seconds % 60 : seconds)).append("s");
	return result;
}


/***** Escaping *****/

std::string
cEscapeString(const StaticString &input) {
	std::string result;
	result.reserve(input.size());
	for (std::size_t i = 0; i < input.size(); i++) {
		unsigned char c = static_cast<unsigned char>(input[i]);
		switch (c) {
		case '\t':
			result.append("\\t");
			break;
		case '\n':
			result.append("\\n");
			break;
		case '\r':
			result.append("\\r");
			break;
		case 0x1B:
			result.append("\\e");
			break;
		default:
			if (c >= 0x20 && c <= 0x7E) {
				result.push_back(c);
			} else {
				// Three octal digits in every case, so a digit that follows in the text cannot be
				// taken for part of the escape. 0xFF becomes "\377".
				char octal[4] = {
					'\\',
					static_cast<char>('0' + (c >> 6)),
					static_cast<char>('0' + ((c >> 3) & 7)),
					static_cast<char>('0' + (c & 7))
				};
				result.append(octal, 4);
			}
			break;
		}
	}
	return result;
}

std::string
urldecode(const StaticString &url) {
	std::string result;
	result.reserve(url.size());
	const char *pos = url.data();
	const char *end = pos + url.size();
	while (pos < end) {
		if (*pos == '+') {
			result.push_back(' ');
			pos++;
		} else if (*pos == '%') {
			// The percent sign and both characters after it must be present, which keeps the reads
			// below inside the input. "%4" at the end throws.
			if (end - pos < 3) {
				throw SyntaxError(INVALID_URL_ENCODING_MESSAGE);
			}
			// Whatever hexadecimal digits lead the pair make the byte.
			result.push_back(static_cast<char>(parseDigits<unsigned int>(pos + 1, pos + 3, 16)));
			pos += 3;
		} else {
			result.push_back(*pos);
			pos++;
		}
	}
	return result;
}

std::string
escapeHTML(const StaticString &input) {
	std::string result;
	// Only a first estimate to save reallocations; the string grows when more characters need
	// escaping.
	result.reserve(static_cast<std::size_t>(std::ceil(input.size() * 1.25)));
	const unsigned char *pos = reinterpret_cast<const unsigned char *>(input.data());
	const unsigned char *end = pos + input.size();

	while (pos < end) {
		unsigned char c = *pos;
		if (c >= 0x80) {
			appendUtf8Sequence(result, pos, end);
			// The sequence has already been stepped over, so the increment at the end of the loop
			// must be skipped.
			continue;
		}
		switch (c) {
		case '<':
			result.append("&lt;");
			break;
		case '>':
			result.append("&gt;");
			break;
		case '&':
			result.append("&amp;");
			break;
		case '"':
			result.append("&quot;");
			break;
		case '\'':
			result.append("&apos;");
			break;
		case '\t':
		case '\n':
		case '\r':
			result.push_back(c);
			break;
		default:
			// Other control characters become decimal references: byte 1 gives "&#1;".
			if (c < 0x20) {
				result.append("&#");
				result.append(toString(static_cast<unsigned int>(c)));
				result.append(";");
			} else {
				result.push_back(c);
			}
			break;
		}
		pos++;
	}
	return result;
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid:
// a bad lead byte, a missing or cut-off continuation byte, an over-long
// form, a surrogate, U+FFFE, U+FFFF or a value above U+10FFFF.
std::size_t
validUtf8SequenceLength(const unsigned char *pos, const unsigned char *end) {
	unsigned char lead = pos[0];
	std::size_t length;
	std::uint32_t codePoint;
	// Smallest code point that needs this many bytes. The bytes C0 80 decode to 0, below 0x80, and
	// are rejected as over-long.
	std::uint32_t minimum;
	if ((lead & 0xE0) == 0xC0) {
		length = 2;
		codePoint = lead & 0x1F;
		minimum = 0x80;
	} else if ((lead & 0xF0) == 0xE0) {
		length = 3;
		codePoint = lead & 0x0F;
		minimum = 0x800;
	} else if ((lead & 0xF8) == 0xF0) {
		length = 4;
		codePoint = lead & 0x07;
		minimum = 0x10000;
	} else {
		return 0;
	}

	// Checked before the continuation bytes are read, since the sequence may be cut off by the end
	// of the input.
	if (static_cast<std::size_t>(end - pos) < length) {
		return 0;
	}
	for (std::size_t i = 1; i < length; i++) {
		if ((pos[i] & 0xC0) != 0x80) {
			return 0;
		}
		// Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
		codePoint = (codePoint << 6) | (pos[i] & 0x3F);
	}

	if (codePoint < minimum
	 || (codePoint >= 0xD800 && codePoint <= 0xDFFF)
	 || codePoint == 0xFFFE
	 || codePoint == 0xFFFF
	 || codePoint > 0x10FFFF)
	{
		return 0;
	}
	return length;
}

void
appendUtf8Sequence(std::string &result, const unsigned char *&pos, const unsigned char *end) {
	std::size_t length = validUtf8SequenceLength(pos, end);
	if (length == 0) {
		// Continuation bytes that follow are judged as lead bytes in turn.
		result.push_back('?');
		pos++;
	} else {
		result.append(reinterpret_cast<const char *>(pos), length);
		pos += length;
	}
}

} // anonymous namespace


/***** Word scanners *****/

void
skipLeadingWhitespaces(const char **cursor) {
	// Needs no end pointer: the terminating NUL is not a space and stops the loop.
	while (**cursor == ' ') {
		(*cursor)++;
	}
}

StaticString
readNextWord(const char **cursor) {
	skipLeadingWhitespaces(cursor);
	// The newline is not consumed, so further calls keep throwing until skipToNextLine moves the
	// cursor on.
	if (**cursor == '\n' || **cursor == '\0') {
		throw ParseException();
	}
	const char *begin = *cursor;
	while (**cursor != ' ' && **cursor != '\n' && **cursor != '\0') {
		(*cursor)++;
	}
	// The word is a view into the scanned text, and the cursor rests on the space, newline or NUL
	// that ended it.
	return StaticString(begin, *cursor - begin);
}

namespace {

// Converts the next word with a C conversion that needs NUL-terminated text;
// short words are terminated on the stack.
template<typename Result, Result (*convert)(const char *)>
Result
convertNextWord(const char **cursor) {
	StaticString word = readNextWord(cursor);
	char stackBuffer[50];
	// Strictly less leaves room for the NUL: words of up to 49 characters stay on the stack.
	if (word.size() < sizeof(stackBuffer)) {
		std::memcpy(stackBuffer, word.data(), word.size());
		stackBuffer[word.size()] = '\0';
		return convert(stackBuffer);
	} else {
		std::string heapBuffer = word.toString();
		return convert(heapBuffer.c_str());
	}
}

// This and convertInt give the library calls the one-argument form that the template parameter
// requires. A word that is not a number converts to 0.
long long
convertLongLong(const char *str) {
	return std::atoll(str);
}

int
convertInt(const char *str) {
	return static_cast<int>(std::strtol(str, nullptr, 10));
}

} // anonymous namespace

long long
readNextWordAsLongLong(const char **cursor) {
	return convertNextWord<long long, convertLongLong>(cursor);
}

int
readNextWordAsInt(const char **cursor) {
	return convertNextWord<int, convertInt>(cursor);
}

std::string
readRestOfLine(const char *data) {
	// `data` is the function's own copy, so the caller's position does not move.
	skipLeadingWhitespaces(&data);
	if (*data == '\n' || *data == '\0') {
		return std::string();
	}
	const char *newline = std::strchr(data, '\n');
	// A non-empty line must end in a newline; text that stops earlier is treated as incomplete and
	// throws.
	if (newline == nullptr) {
		throw ParseException();
	}
	const char *end = newline;
	// "  foo bar  \n" gives "foo bar": spaces at both ends go, those inside stay.
	skipTrailingWhitespaces(data, &end);
	return std::string(data, end - data);
}

bool
skipToNextLine(const char **cursor) {
	const char *newline = std::strchr(*cursor, '\n');
	// The cursor is left unchanged when no further line exists.
	if (newline == nullptr) {
		return false;
	}
	*cursor = newline + 1;
	return true;
}
