// JSON error bodies of the administrative API servers whose message is
// outside text (an exception's message, a list of configuration errors):
// the text is written as the contents of a JSON string and shortened so
// that the whole body stays within a fixed size. Stateless; any thread.
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_ERROR_BODY_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_ERROR_BODY_H_

#include <cstddef>
#include <string>
#include <StaticString.h>

namespace ApiServerUtils {

// The largest error body, in bytes (a 2048-byte buffer with its NUL).
const std::size_t MAX_ERROR_BODY_SIZE = 2047;

// `format` with its one "%s" replaced by `message` as JSON string contents:
// quotes, backslashes and control bytes are escaped, and a byte that is not
// part of valid UTF-8 becomes "?". When the result would exceed `maxSize`,
// the message is cut (never the framing around it) before the first
// character or escape that does not fit, so the body stays valid JSON.
// REQUIRES: `format` holds exactly one "%s" and its framing alone fits.
std::string formatJsonErrorBody(const StaticString &format, const StaticString &message,
	std::size_t maxSize = MAX_ERROR_BODY_SIZE);

// `text` as the contents of a JSON string (no surrounding quotes), with the
// escaping of formatJsonErrorBody, but never shortened.
std::string escapeJsonStringContents(const StaticString &text);

} // namespace ApiServerUtils

#endif
