/*
 * Reduces an operation to one line of text, either its own result or a description of the
 * exception it threw. The child variant computes that line in a forked process and sends it back
 * through a pipe, unless the way the child ended has to be reported instead.
 */
#include "Outcome.h"

#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Exceptions.h>
#include <IOTools/TimedIO.h>
#include <StrIntTools/StrIntUtils.h>

namespace AppTypeDetectorTest {

std::string
outcomeOf(const std::function<std::string ()> &body) {
	// Handlers are tried in order, so the general std::exception one has to stay last.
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
	// Groups go before the user ID, since after setuid() the process may no longer change them.
	if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0
		|| setuid(pw->pw_uid) != 0)
	{
		_exit(99);
	}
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
		writeExact(fds[1], outcomeOf(body));
		// Skips the exit handlers and stdio buffers inherited from the parent.
		_exit(0);
	}

	// While the parent holds a write end, readAll() would never see end of file.
	close(fds[1]);
	std::string outcome = readAll(fds[0], std::string().max_size()).first;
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
