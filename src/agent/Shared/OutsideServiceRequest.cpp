#include <Shared/OutsideServiceRequest.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

namespace OutsideServices {

namespace {

const char *const CREDENTIAL_HEADERS[] = { "Authorization:", "Proxy-Authorization:" };
const char FILTERED[] = " [FILTERED]";

// The length of the credential header name (colon included) that begins
// the line, or 0.
size_t
credentialHeaderLength(const char *line, size_t size) {
	for (const char *name: CREDENTIAL_HEADERS) {
		size_t length = strlen(name);
		if (size >= length && strncasecmp(line, name, length) == 0) {
			return length;
		}
	}
	return 0;
}

int
filteringDebugCallback(CURL *, curl_infotype type, char *data, size_t size, void *) {
	const char *prefix;
	switch (type) {
	case CURLINFO_TEXT:
		prefix = "* ";
		break;
	case CURLINFO_HEADER_IN:
		prefix = "< ";
		break;
	case CURLINFO_HEADER_OUT:
		prefix = "> ";
		break;
	default:
		return 0;   // bodies and TLS data: libcurl's verbose output omits them too
	}
	std::string text = filterCredentialHeaders(data, size);
	fputs(prefix, stderr);
	fwrite(text.data(), 1, text.size(), stderr);
	return 0;
}

} // namespace

std::string
filterCredentialHeaders(const char *data, size_t size) {
	std::string result;
	size_t pos = 0;
	while (pos < size) {
		const char *line = data + pos;
		const char *newline = (const char *) memchr(line, '\n', size - pos);
		size_t lineSize = (newline == NULL) ? size - pos : newline - line + 1;
		size_t nameLength = credentialHeaderLength(line, lineSize);
		if (nameLength == 0) {
			result.append(line, lineSize);
		} else {
			result.append(line, nameLength).append(FILTERED);
			if (newline != NULL) {
				bool crlf = lineSize >= 2 && line[lineSize - 2] == '\r';
				result.append(crlf ? "\r\n" : "\n");
			}
		}
		pos += lineSize;
	}
	return result;
}

CURLcode
setVerboseOutput(CURL *curl, bool verbose) {
	CURLcode code = curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, filteringDebugCallback);
	if (code == CURLE_OK) {
		code = curl_easy_setopt(curl, CURLOPT_VERBOSE, verbose ? 1L : 0L);
	}
	return code;
}

size_t
appendToStringCallback(char *data, size_t size, size_t count, void *userData) {
	std::string *body = static_cast<std::string *>(userData);
	body->append(data, size * count);
	return size * count;
}

bool
parseJsonText(const StaticString &text, Json::Value &result, std::string &errors) {
	Json::CharReaderBuilder builder;
	builder["collectComments"] = false;
	std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
	return reader->parse(text.data(), text.data() + text.size(), &result, &errors);
}

} // namespace OutsideServices
