// The client side of the API server tests: whole HTTP requests over real
// sockets, also from a forked child running as a test account, and the
// responses as read until the server closes the connection.
#ifndef _CORVANE_TEST_API_TEST_CLIENT_H_
#define _CORVANE_TEST_API_TEST_CLIENT_H_

#include <sys/types.h>
#include <string>

namespace TestSupport {

// One HTTP response as read from a socket.
struct ApiResponse {
	int status = 0;
	std::string head;   // up to and including the empty line
	std::string body;
	std::string raw;    // everything the server sent

	std::string header(const std::string &name) const;  // "" when absent
	bool hasHeader(const std::string &name) const;
	// The whole text up to the end of the connection, split.
	static ApiResponse parse(const std::string &raw);
};

// "<METHOD> <path> HTTP/1.1" with "Host: localhost", the extra header
// lines, "Connection: close", then `body`.
std::string makeRequest(const std::string &method, const std::string &path,
	const std::string &extraHeaders = "", const std::string &body = "");
// An "Authorization: Basic ..." header line for user:password.
std::string basicAuth(const std::string &credentials);
std::string readUntilEof(int fd);
void writeAll(int fd, const std::string &data);
// Reads on `fd` give up after 20 seconds; returns `fd`.
int withReceiveTimeout(int fd);
// Sends `request` on `fd` (which it closes) and reads until the end.
ApiResponse requestOver(int fd, const std::string &request);
// The same over the Unix socket at `socketPath` from a child process
// running as `user` (a name; "" for the test's own user).
ApiResponse requestOverUnixAs(const std::string &socketPath, const std::string &user,
	const std::string &request);

// Users for tests that switch identities; false when the test cannot run
// them (not root, or the account does not exist).
bool lookupTestUser(const std::string &name, uid_t &uid, gid_t &gid);

} // namespace TestSupport

#endif
