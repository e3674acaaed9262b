#include "Shared/ApiServerUtils/ErrorBody.h"
#include <cassert>
#include <cstdio>

namespace ApiServerUtils {

namespace {

// The length of the valid UTF-8 sequence that starts at `p`, or 0 when
// none does (stray continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, a sequence cut short by `end`).
std::size_t
validUtf8SequenceLength(const unsigned char *p, const unsigned char *end) {
	unsigned char c = p[0];
	std::size_t length;
	unsigned int codePoint;
	if (c >= 0xC2 && c <= 0xDF) {
		length = 2;
		codePoint = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		length = 3;
		codePoint = c & 0x0F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		length = 4;
		codePoint = c & 0x07;
	} else {
		return 0;
	}
	if ((std::size_t) (end - p) < length) {
		return 0;
	}
	for (std::size_t i = 1; i < length; i++) {
		if ((p[i] & 0xC0) != 0x80) {
			return 0;
		}
		codePoint = (codePoint << 6) | (p[i] & 0x3F);
	}
	if ((length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF)))
	 || (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)))
	{
		return 0;
	}
	return length;
}

// Appends the escaped form of the character at `*p` (one unit: a byte, an
// escape or a whole UTF-8 sequence) to `output` when it fits in `room`
// bytes, and advances `*p`. False, with nothing appended, when it does not
// fit.
bool
appendEscapedUnit(const unsigned char **p, const unsigned char *end, std::string &output,
	std::size_t room)
{
	unsigned char c = **p;
	char escape[8];
	const char *unit = escape;
	std::size_t unitSize = 2;
	std::size_t consumed = 1;

	escape[0] = '\\';
	switch (c) {
	case '"': escape[1] = '"'; break;
	case '\\': escape[1] = '\\'; break;
	case '\b': escape[1] = 'b'; break;
	case '\f': escape[1] = 'f'; break;
	case '\n': escape[1] = 'n'; break;
	case '\r': escape[1] = 'r'; break;
	case '\t': escape[1] = 't'; break;
	default:
		if (c < 0x20 || c == 0x7F) {
			unitSize = snprintf(escape, sizeof(escape), "\\u%04x", (unsigned int) c);
		} else if (c < 0x80) {
			unit = (const char *) *p;
			unitSize = 1;
		} else {
			consumed = validUtf8SequenceLength(*p, end);
			if (consumed == 0) {
				consumed = 1;
				unit = "?";
				unitSize = 1;
			} else {
				unit = (const char *) *p;
				unitSize = consumed;
			}
		}
		break;
	}

	if (unitSize > room) {
		return false;
	}
	output.append(unit, unitSize);
	*p += consumed;
	return true;
}

std::size_t
appendEscaped(const StaticString &text, std::string &output, std::size_t room) {
	const unsigned char *p = (const unsigned char *) text.data();
	const unsigned char *end = p + text.size();
	std::size_t start = output.size();
	while (p < end && appendEscapedUnit(&p, end, output, room - (output.size() - start))) {
		// Appended one unit.
	}
	return output.size() - start;
}

} // namespace

std::string
formatJsonErrorBody(const StaticString &format, const StaticString &message,
	std::size_t maxSize)
{
	std::string::size_type placeholder = format.find(StaticString("%s"));
	assert(placeholder != std::string::npos);
	StaticString prefix = format.substr(0, placeholder);
	StaticString suffix = format.substr(placeholder + 2);
	assert(prefix.size() + suffix.size() <= maxSize);

	std::string result;
	result.reserve(maxSize);
	result.append(prefix.data(), prefix.size());
	appendEscaped(message, result, maxSize - prefix.size() - suffix.size());
	result.append(suffix.data(), suffix.size());
	return result;
}

std::string
escapeJsonStringContents(const StaticString &text) {
	std::string result;
	appendEscaped(text, result, (std::size_t) -1);
	return result;
}

} // namespace ApiServerUtils
