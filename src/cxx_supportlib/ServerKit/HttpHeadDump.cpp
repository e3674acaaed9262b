#include <ServerKit/HttpHeadDump.h>
#include <cstring>

namespace ServerKit {

const char REDACTED_HEADER_VALUE[] = "[REDACTED]";

// Appends one line (without its line end) to `out`, redacted when it is a
// secure header.
static void
appendLine(std::string &out, const char *begin, const char *end, bool secure, bool inValue) {
	if (!secure) {
		out.append(begin, end - begin);
		return;
	}
	const char *valueBegin = begin;
	if (!inValue) {
		const char *colon = (const char *) memchr(begin, ':', end - begin);
		if (colon == nullptr) {
			// Only (part of) the name arrived.
			out.append(begin, end - begin);
			return;
		}
		valueBegin = colon + 1;
	}
	out.append(begin, valueBegin - begin);
	if (valueBegin < end) {
		out.append(REDACTED_HEADER_VALUE);
	}
}

std::string
redactSecureHeaderValues(const StaticString &data, HeadDumpStart start) {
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

		bool secure, inValue = false;
		if (firstLine && start != DUMP_STARTS_OUTSIDE_SECURE_HEADER) {
			secure = true;
			inValue = start == DUMP_STARTS_IN_SECURE_HEADER_VALUE;
		} else {
			secure = contentEnd - pos >= 2 && pos[0] == '!' && pos[1] == '~';
		}
		appendLine(out, pos, contentEnd, secure, inValue);
		out.append(contentEnd, lineEnd - contentEnd);
		if (lineEnd < end) {
			out.append(1, '\n');
		}
		pos = lineEnd + 1;
		firstLine = false;
	}
	return out;
}

} // namespace ServerKit
