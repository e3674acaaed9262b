#include "Outcome.h"

#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>

namespace AppTypeDetectorTest {

std::string
outcomeOf(const std::function<std::string ()> &body) {
	try {
		return body();
	} catch (const FileSystemException &e) {
		return "FileSystemException(errno " + toString(e.code()) + "): " + e.brief();
	} catch (const SystemException &e) {
		return "SystemException(errno " + toString(e.code()) + "): " + e.brief();
	} catch (const SecurityException &e) {
		return std::string("SecurityException: ") + e.what();
	} catch (const RuntimeException &e) {
		return std::string("RuntimeException: ") + e.what();
	} catch (const std::exception &e) {
		return std::string("other exception: ") + e.what();
	}
}

bool
nobodyExists() {
	return getpwnam("nobody") != nullptr;
}

namespace {

void
becomeNobody() {
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0
		|| setuid(pw->pw_uid) != 0)
	{
		_exit(99);
	}
}

void
writeAll(int fd, const std::string &data) {
	size_t written = 0;
	while (written < data.size()) {
		ssize_t ret = write(fd, data.data() + written, data.size() - written);
		if (ret <= 0) {
			_exit(98);
		}
		written += ret;
	}
}

std::string
readAllFrom(int fd) {
	std::string result;
	char buf[4096];
	ssize_t ret;
	while ((ret = read(fd, buf, sizeof(buf))) > 0) {
		result.append(buf, ret);
	}
	return result;
}

} // anonymous namespace

std::string
outcomeInChild(bool asNobody, const std::function<std::string ()> &body) {
	int fds[2];
	if (pipe(fds) != 0) {
		return "pipe() failed";
	}
	pid_t pid = fork();
	if (pid == -1) {
		close(fds[0]);
		close(fds[1]);
		return "fork() failed";
	} else if (pid == 0) {
		close(fds[0]);
		alarm(10);
		if (asNobody) {
			becomeNobody();
		}
		writeAll(fds[1], outcomeOf(body));
		_exit(0);
	}

	close(fds[1]);
	std::string outcome = readAllFrom(fds[0]);
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	if (WIFSIGNALED(status)) {
		return "child killed by signal " + toString(WTERMSIG(status));
	} else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		return "child failed with status " + toString(WEXITSTATUS(status));
	}
	return outcome;
}

} // namespace AppTypeDetectorTest
