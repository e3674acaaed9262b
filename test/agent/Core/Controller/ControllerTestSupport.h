// Helpers of the request controller tests: requests as the web-server
// module sends them, blocking response reading, and a log file.
#ifndef _CORVANE_TEST_CORE_CONTROLLER_TEST_SUPPORT_H_
#define _CORVANE_TEST_CORE_CONTROLLER_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <LoggingKit/Context.h>
#include <TestSupport.h>

namespace ControllerTest {

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

// "<method> <path> HTTP/1.1", the ordinary headers, then the secure block:
// "!~: <password>", the secure headers (names without "!~"), and the
// closing "!~: ". No secure block when `secure` is empty and `password`
// is null.
std::string moduleRequest(const HeaderList &secure, const char *password = "secret",
	const HeaderList &headers = HeaderList(), const std::string &method = "GET",
	const std::string &path = "/", const std::string &body = "");

struct Response {
	int status = 0;
	std::string head;
	std::string body;
	std::string raw;

	// Case-insensitive name; "" when absent.
	std::string header(const std::string &name) const;
};

void writeAll(int fd, const std::string &data);
// One response (Content-Length delimited); status 0 when the connection
// ended first (raw holds what came).
Response readResponse(int fd);
// How often `part` occurs in `text`, overlaps counted.
size_t count(const std::string &text, const std::string &part);
// Reads until `size` bytes came, the peer closed or two seconds passed.
std::string readAtLeast(int fd, size_t size);
std::string readUntilEof(int fd);
// The peer closed without sending anything further.
bool peerClosed(int fd);

// The process's log at `level`, in a file while the object lives.
class LogFile {
public:
	explicit LogFile(const char *level = "debug");
	~LogFile();
	// What was logged so far; also while the controllers still log.
	std::string read();

private:
	TestSupport::TempDir tmp;
	std::unique_ptr<LoggingKit::Context> context;
};

} // namespace ControllerTest

#endif
