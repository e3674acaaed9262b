/*
 * Sends whole HTTP requests over real sockets and splits what comes back into status, head and
 * body. A caller builds the text with makeRequest() and passes it with a connected descriptor to
 * requestOver(), or with a socket path and user to requestOverUnixAs(), which sends it from a
 * forked child. Both read to end of file before ApiResponse::parse() runs, so a response ends
 * where the connection does, not at a Content-Length.
 */
#include <ApiTestClient.h>

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <boost/algorithm/string.hpp>
#include <FileDescriptor.h>
#include <StrIntTools/Base64.h>

namespace TestSupport {

ApiResponse
ApiResponse::parse(const std::string &raw) {
	ApiResponse response;
	response.raw = raw;
	std::string::size_type end = raw.find("\r\n\r\n");
	// Without an empty line the whole text is kept as head, with status 0 and an empty body.
	if (end == std::string::npos) {
		response.head = raw;
		return response;
	}
	response.head = raw.substr(0, end + 4);
	response.body = raw.substr(end + 4);
	// The status starts at offset 9, after "HTTP/1.1 ": for "HTTP/1.1 200 OK", atoi() reads 200
	// and stops at the space.
	if (raw.size() > 12) {
		response.status = atoi(raw.c_str() + 9);
	}
	return response;
}

bool
ApiResponse::hasHeader(const std::string &name) const {
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	for (const std::string &line: lines) {
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
			return true;
		}
	}
	return false;
}

std::string
ApiResponse::header(const std::string &name) const {
	std::vector<std::string> lines;
	boost::split(lines, head, boost::is_any_of("\n"));
	for (std::string line: lines) {
		boost::trim_right_if(line, boost::is_any_of("\r"));
		std::string::size_type colon = line.find(':');
		if (colon != std::string::npos && boost::iequals(line.substr(0, colon), name)) {
			// The first matching line wins, and only its first colon splits it: "Host: a:80" gives
			// "a:80".
			return boost::trim_copy(line.substr(colon + 1));
		}
	}
	return "";
}

// Each line in `extraHeaders` must end in CRLF, as basicAuth()'s does, and a body needs its
// Content-Length there, since none is added.
std::string
makeRequest(const std::string &method, const std::string &path,
	const std::string &extraHeaders, const std::string &body)
{
	return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders
		+ "Connection: close\r\n\r\n" + body;
}

std::string
basicAuth(const std::string &credentials) {
	return "Authorization: Basic " + modp::b64_encode(credentials.data(), credentials.size())
		+ "\r\n";
}

std::string
readUntilEof(int fd) {
	std::string result;
	char buf[16384];
	while (true) {
		ssize_t ret = read(fd, buf, sizeof(buf));
		if (ret == -1 && errno == EINTR) {
			continue;
		} else if (ret <= 0) {
			// An error also ends the read, including the timeout set by withReceiveTimeout(), and
			// what arrived so far is returned.
			break;
		}
		result.append(buf, ret);
	}
	return result;
}

void
writeAll(int fd, const std::string &data) {
	size_t done = 0;
	while (done < data.size()) {
		ssize_t ret = write(fd, data.data() + done, data.size() - done);
		if (ret == -1 && errno == EINTR) {
			continue;
		}
		ASSERT_GT(ret, 0) << strerror(errno);
		done += ret;
	}
}

int
withReceiveTimeout(int fd) {
	struct timeval timeout = { 20, 0 };
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
	return fd;
}

ApiResponse
requestOver(int fd, const std::string &request) {
	FdGuard guard(fd, nullptr, 0);
	writeAll(fd, request);
	return ApiResponse::parse(readUntilEof(fd));
}

// The child only makes system calls on memory prepared before the fork:
// the parent has other threads, whose locks the child must not need.
ApiResponse
requestOverUnixAs(const std::string &socketPath, const std::string &user,
	const std::string &request)
{
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (!user.empty()) {
		EXPECT_TRUE(lookupTestUser(user, uid, gid)) << user;
	}
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
	int pipeFds[2];
	EXPECT_EQ(0, pipe(pipeFds));
	static char buffer[65536];

	pid_t pid = fork();
	if (pid == 0) {
		// Bounds a hung exchange: SIGALRM ends the child, and the parent's check for a normal exit
		// then fails.
		alarm(20);
		close(pipeFds[0]);
		// Groups go first, because after setuid() to an ordinary user the process may no longer
		// change them.
		if (!user.empty()
		 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
		{
			_exit(2);
		}
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd == -1 || connect(fd, (struct sockaddr *) &addr, sizeof(addr)) != 0) {
			_exit(3);
		}
		size_t written = 0;
		while (written < request.size()) {
			ssize_t ret = write(fd, request.data() + written, request.size() - written);
			if (ret <= 0) {
				_exit(4);
			}
			written += ret;
		}
		ssize_t ret;
		while ((ret = read(fd, buffer, sizeof(buffer))) > 0) {
			if (write(pipeFds[1], buffer, ret) != ret) {
				_exit(5);
			}
		}
		_exit(0);
	}
	// While the parent held this end, the read below would never reach end of file.
	close(pipeFds[1]);
	// Read before waitpid(): a child blocked on a full pipe could not exit.
	std::string raw = readUntilEof(pipeFds[0]);
	close(pipeFds[0]);
	int status;
	EXPECT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
	return ApiResponse::parse(raw);
}

bool
lookupTestUser(const std::string &name, uid_t &uid, gid_t &gid) {
	struct passwd *pw = getpwnam(name.c_str());
	// On false, `uid` and `gid` keep the caller's values.
	if (geteuid() != 0 || pw == nullptr) {
		return false;
	}
	uid = pw->pw_uid;
	gid = pw->pw_gid;
	return true;
}

} // namespace TestSupport
