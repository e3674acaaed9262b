/*
 * Copies raw head bytes line by line into a string for logging, putting a marker in place of each
 * secret value. Because a head can arrive in several reads, headDumpStart looks at the parser's
 * current header and tells whether the next bytes continue a secret name or value. redactHeadDump
 * applies that answer to its first line only and judges later lines by their own names. Nothing is
 * kept between calls, so headDumpStart has to run before the parser consumes the bytes to be
 * dumped.
 */
#include <ServerKit/HttpHeadDump.h>
#include <ServerKit/HttpHeaderParserState.h>

#include <cstring>
#include <strings.h>

namespace ServerKit {

const char REDACTED_HEADER_VALUE[] = "[REDACTED]";

namespace {

const char *const SECRET_HEADER_NAMES[] = { "cookie", "set-cookie", "authorization" };
// The longest of them.
const size_t MAX_SECRET_HEADER_NAME_SIZE = 13;

bool
isSecureHeaderName(const char *name, size_t size) {
	return size >= 2 && name[0] == '!' && name[1] == '~';
}

// Whether `name` (lower case) begins one of the secret names.
bool
mayBecomeSecretHeaderName(const char *name, size_t size) {
	for (const char *secret: SECRET_HEADER_NAMES) {
		// A read that ends after "coo" matches "cookie" here, so a following "kie: a=1" is
		// redacted although "kie" alone is no secret name.
		if (size <= strlen(secret) && memcmp(name, secret, size) == 0) {
			return true;
		}
	}
	return false;
}

// Appends one line (without its line end) to `out`, redacted when it is a
// secret header.
void
appendLine(std::string &out, const char *begin, const char *end, bool secret, bool inValue) {
	const char *valueBegin = begin;
	if (!inValue) {
		const char *colon = (const char *) memchr(begin, ':', end - begin);
		if (colon == nullptr) {
			// Only (part of) the name arrived.
			out.append(begin, end - begin);
			return;
		}
		valueBegin = colon + 1;
		if (!secret) {
			secret = isSecretHeaderName(begin, colon - begin);
		}
	}
	if (!secret) {
		out.append(begin, end - begin);
		return;
	}
	out.append(begin, valueBegin - begin);
	// Everything after the colon is replaced, leading space included: "Cookie: a=1" becomes
	// "Cookie:[REDACTED]". An empty value gets no marker.
	if (valueBegin < end) {
		out.append(REDACTED_HEADER_VALUE);
	}
}

} // anonymous namespace

bool
isSecretHeaderName(const char *name, size_t size) {
	if (isSecureHeaderName(name, size)) {
		return true;
	}
	for (const char *secret: SECRET_HEADER_NAMES) {
		if (size == strlen(secret) && strncasecmp(name, secret, size) == 0) {
			return true;
		}
	}
	return false;
}

std::string
redactHeadDump(const StaticString &data, HeadDumpStart start) {
	std::string out;
	out.reserve(data.size());
	const char *pos = data.data();
	const char *end = pos + data.size();
	bool firstLine = true;

	while (pos < end) {
		const char *lineEnd = (const char *) memchr(pos, '\n', end - pos);
		if (lineEnd == nullptr) {
			lineEnd = end;
		}
		const char *contentEnd = lineEnd;
		if (contentEnd > pos && contentEnd[-1] == '\r') {
			contentEnd--;
		}

		bool secret, inValue = false;
		if (firstLine && start != DUMP_STARTS_OUTSIDE_SECRET_HEADER) {
			secret = true;
			inValue = start == DUMP_STARTS_IN_SECRET_HEADER_VALUE;
		} else {
			secret = isSecureHeaderName(pos, contentEnd - pos);
		}
		appendLine(out, pos, contentEnd, secret, inValue);
		out.append(contentEnd, lineEnd - contentEnd);
		if (lineEnd < end) {
			out.append(1, '\n');
		}
		pos = lineEnd + 1;
		firstLine = false;
	}
	return out;
}

HeadDumpStart
headDumpStart(const HttpHeaderParserState *state) {
	const Header *header = state == nullptr ? nullptr : state->currentHeader;
	if (header == nullptr || header->key.size == 0) {
		return DUMP_STARTS_OUTSIDE_SECRET_HEADER;
	}
	bool inValue = state->state == HttpHeaderParserState::PARSING_FIRST_HEADER_VALUE
		|| state->state == HttpHeaderParserState::PARSING_HEADER_VALUE;
	bool secret;
	// The first byte decides, since the "~" may not have arrived yet; such names can also be
	// longer than the buffer below.
	if (header->key.head->data[0] == '!') {
		secret = true;
	} else if (header->key.size > MAX_SECRET_HEADER_NAME_SIZE) {
		// A longer key can neither equal nor begin a listed name, and this bound keeps the copies
		// below inside `name`.
		secret = false;
	} else {
		// The parser keeps the key lower-cased, perhaps in several parts.
		char name[MAX_SECRET_HEADER_NAME_SIZE];
		size_t size = 0;
		for (const LString::Part *part = header->key.head; part != nullptr;
			part = part->next)
		{
			memcpy(name + size, part->data, part->size);
			size += part->size;
		}
		// Once the value has begun the name is complete, so "cook" no longer counts; as an
		// unfinished name it does.
		secret = inValue ? isSecretHeaderName(name, size)
			: mayBecomeSecretHeaderName(name, size);
	}
	if (!secret) {
		return DUMP_STARTS_OUTSIDE_SECRET_HEADER;
	}
	return inValue ? DUMP_STARTS_IN_SECRET_HEADER_VALUE : DUMP_STARTS_IN_SECRET_HEADER_NAME;
}

} // namespace ServerKit
