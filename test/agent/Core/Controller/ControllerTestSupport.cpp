/*
 * Lets a test speak raw HTTP over blocking descriptors and read back what was logged.
 * moduleRequest() builds a request as one text, writeAll() sends it, and readResponse() collects
 * the head, takes the body length from it and reads on until the body is complete. readResponse()
 * and readUntilEof() share readMore(), which treats end of stream and errors alike; peerClosed()
 * tells the two apart. LogFile points the process-wide logging context at its own file and resets
 * it to null at its end, so two must not overlap.
 */
#include "ControllerTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>
#include <ConfigKit/ConfigKit.h>

namespace ControllerTest {

using namespace std;

string
moduleRequest(const HeaderList &secure, const char *password, const HeaderList &headers,
	const string &method, const string &path, const string &body)
{
	string text = method + " " + path + " HTTP/1.1\r\n";
	for (const auto &header: headers) {
		text += header.first + ": " + header.second + "\r\n";
	}
	// Secure headers without a password still open the block, with an empty password.
	if (password != nullptr || !secure.empty()) {
		text += string("!~: ") + (password ? password : "") + "\r\n";
		for (const auto &header: secure) {
			text += "!~" + header.first + ": " + header.second + "\r\n";
		}
		text += "!~: \r\n";
	}
	if (!body.empty()) {
		text += "Content-Length: " + to_string(body.size()) + "\r\n";
	}
	return text + "\r\n" + body;
}

string
Response::header(const string &name) const {
	size_t pos = head.find("\r\n");
	while (pos != string::npos && pos + 2 < head.size()) {
		size_t lineEnd = head.find("\r\n", pos + 2);
		string line = head.substr(pos + 2, lineEnd - pos - 2);
		size_t colon = line.find(':');
		if (colon != string::npos && colon == name.size()
			&& strncasecmp(line.c_str(), name.c_str(), colon) == 0)
		{
			// Skips the colon and one blank: in "Content-Length: 5" the colon is at 14 and the
			// value starts at 16.
			return line.substr(colon + 2);
		}
		pos = lineEnd;
	}
	return "";
}

void
writeAll(int fd, const string &data) {
	size_t written = 0;
	while (written < data.size()) {
		ssize_t n = ::write(fd, data.data() + written, data.size() - written);
		if (n == -1) {
			if (errno == EINTR) {
				continue;
			}
			throw runtime_error("write failed");
		}
		written += n;
	}
}

static bool
readMore(int fd, string &buffer) {
	char buf[4096];
	ssize_t n;
	do {
		n = ::read(fd, buf, sizeof(buf));
	} while (n == -1 && errno == EINTR);
	if (n <= 0) {
		return false;
	}
	buffer.append(buf, n);
	return true;
}

Response
readResponse(int fd) {
	Response response;
	string &raw = response.raw;
	while (raw.find("\r\n\r\n") == string::npos) {
		if (!readMore(fd, raw)) {
			return response;
		}
	}
	size_t headEnd = raw.find("\r\n\r\n") + 4;
	response.head = raw.substr(0, headEnd);
	// Without the header this converts an empty string, so the length is 0 and the body empty.
	size_t length = strtoul(response.header("Content-Length").c_str(), nullptr, 10);
	while (raw.size() < headEnd + length) {
		if (!readMore(fd, raw)) {
			return response;
		}
	}
	response.body = raw.substr(headEnd, length);
	// Characters 9 to 11 follow "HTTP/1.1" and a blank. Set last, so a body cut short leaves
	// status 0.
	response.status = atoi(response.head.substr(9, 3).c_str());
	return response;
}

size_t
count(const string &text, const string &part) {
	size_t n = 0;
	// Advancing by one finds overlaps: "aa" occurs twice in "aaa".
	for (size_t pos = text.find(part); pos != string::npos; pos = text.find(part, pos + 1)) {
		n++;
	}
	return n;
}

// Reads until `size` bytes came, the peer closed or two seconds passed.
string
readAtLeast(int fd, size_t size) {
	string result;
	char buf[65536];
	while (result.size() < size) {
		struct pollfd pfd = { fd, POLLIN, 0 };
		// The two seconds apply to each wait, so a peer that keeps sending slowly can hold the
		// call longer.
		if (poll(&pfd, 1, 2000) != 1) {
			break;
		}
		ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n <= 0) {
			break;
		}
		result.append(buf, n);
	}
	return result;
}

string
readUntilEof(int fd) {
	string result;
	while (readMore(fd, result)) { }
	return result;
}

bool
peerClosed(int fd) {
	char c;
	ssize_t n;
	do {
		n = ::read(fd, &c, 1);
	} while (n == -1 && errno == EINTR);
	return n == 0;
}

LogFile::LogFile(const char *level) {
	Json::Value config;
	config["level"] = level;
	config["target"] = tmp.file("log");
	config["redirect_stderr"] = false;
	context.reset(new LoggingKit::Context(config, ConfigKit::DummyTranslator()));
	LoggingKit::context = context.get();
}

LogFile::~LogFile() {
	// Runs before the context member is destroyed, so the global pointer is not left on a dead
	// context.
	LoggingKit::context = nullptr;
}

string
LogFile::read() {
	// Every log line is written whole, at once: the file can be read while
	// the controllers still log.
	return TestSupport::readFile(tmp.file("log"));
}

} // namespace ControllerTest
