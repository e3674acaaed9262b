/*
 * Copies request and response heads for the debug log, replacing secret values with a fixed marker
 * and keeping the rest byte for byte. Session-protocol blocks are walked as NUL-separated name and
 * value pairs, HTTP heads line by line. Both HTTP functions share one walker and differ only in
 * their list of header names. The input is left untouched, so the result serves the log alone.
 */
#include "Core/Controller/HeadDumpRedaction.h"

#include <cstring>
#include <strings.h>
#include <ServerKit/HttpHeadDump.h>

namespace Core {

using namespace std;

static bool
isSecretSessionVariable(const StaticString &name) {
	return name == "CORVANE_CONNECT_PASSWORD" || name == "HTTP_COOKIE"
		|| name == "HTTP_AUTHORIZATION";
}

string
redactSessionHeaderForLog(const StaticString &block, size_t environmentSize) {
	// Too short for the 4-byte length prefix plus the environment: nothing is shown, and the
	// pointer arithmetic below stays within the block.
	if (block.size() < 4 + environmentSize) {
		return string();
	}
	string result(block.data(), 4);
	const char *pos = block.data() + 4;
	// The pairs end where the environment starts.
	const char *end = block.data() + block.size() - environmentSize;
	while (pos < end) {
		const char *nameEnd = (const char *) memchr(pos, '\0', end - pos);
		// A name without its NUL has no value and is kept as it is.
		if (nameEnd == NULL) {
			result.append(pos, end - pos);
			break;
		}
		const char *valueStart = nameEnd + 1;
		const char *valueEnd = (const char *) memchr(valueStart, '\0', end - valueStart);
		if (valueEnd == NULL) {
			valueEnd = end;
		}
		StaticString name(pos, nameEnd - pos);
		result.append(pos, valueStart - pos);
		if (isSecretSessionVariable(name)) {
			result.append(ServerKit::REDACTED_HEADER_VALUE);
		} else {
			result.append(valueStart, valueEnd - valueStart);
		}
		// The separator is copied only if the block had one.
		if (valueEnd < end) {
			result.append(1, '\0');
		}
		pos = valueEnd + 1;
	}
	if (environmentSize > 0) {
		result.append(ServerKit::REDACTED_HEADER_VALUE);
	}
	return result;
}

// `names` ends with a null entry.
static bool
isSecretHttpHeader(const char *name, size_t size, const char *const *names) {
	for (; *names != NULL; names++) {
		// Comparing lengths first rules out prefixes: "cookie2" does not match "cookie".
		if (size == strlen(*names) && strncasecmp(name, *names, size) == 0) {
			return true;
		}
	}
	return false;
}

// `head` with the values of the headers in `names` redacted.
static string
redactHeadForLog(const StaticString &head, const char *const *names) {
	string result;
	result.reserve(head.size());
	const char *pos = head.data();
	const char *end = head.data() + head.size();
	while (pos < end) {
		const char *lineEnd = (const char *) memmem(pos, end - pos, "\r\n", 2);
		const char *next = lineEnd == NULL ? end : lineEnd + 2;
		// A last line without CR LF is handled too, and none is added.
		if (lineEnd == NULL) {
			lineEnd = end;
		}
		const char *colon = (const char *) memchr(pos, ':', lineEnd - pos);
		if (colon != NULL && isSecretHttpHeader(pos, colon - pos, names)) {
			result.append(pos, colon + 1 - pos);
			result.append(" ");
			result.append(ServerKit::REDACTED_HEADER_VALUE);
			result.append(lineEnd, next - lineEnd);
		} else {
			result.append(pos, next - pos);
		}
		pos = next;
	}
	return result;
}

string
redactHttpHeadForLog(const StaticString &head) {
	static const char *const NAMES[] = { "cookie", "authorization", "!~Corvane-Envvars",
		NULL };
	return redactHeadForLog(head, NAMES);
}

string
redactResponseHeadForLog(const StaticString &head) {
	static const char *const NAMES[] = { "set-cookie", NULL };
	return redactHeadForLog(head, NAMES);
}

} // namespace Core
