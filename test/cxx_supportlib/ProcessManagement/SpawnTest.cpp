/*
 * Runs real child processes to check starting, capturing, waiting, interrupting and killing, along
 * with the descriptor and environment rules around them. SubprocessInfo carries the pid and the
 * wait status out of a call; a status of -1 means that no child was waited for. Tests that start a
 * child without waiting must kill and reap it themselves. Several tests change state of the whole
 * process, such as the environment or the simulated syscall failures, so they cannot share it with
 * a test running in parallel.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ProcessManagement/Spawn.h>
#include <qel/syscalls.h>
#include <qel/thread.h>

#include "TestSupport.h"

using namespace TestSupport;

namespace {

class QelEnvironment: public ::testing::Environment {
public:
	void SetUp() override {
		qel::initialize();
		qel::setup_syscall_interruption_support();
	}
};

// Registered during static initialization, so that SetUp has run before the first test; GoogleTest
// owns and deletes the object.
const ::testing::Environment *const qelEnvironment =
	::testing::AddGlobalTestEnvironment(new QelEnvironment());

bool
processExists(pid_t pid) {
	// Signal 0 only probes the pid. Errors other than ESRCH, such as EPERM, still mean that it
	// exists, and so does success on a zombie.
	return kill(pid, 0) == 0 || errno != ESRCH;
}

void
redirectStderrToStdout() {
	dup2(1, 2);
}

} // anonymous namespace


TEST(SpawnTest, RunShellCommandReturnsTheRawWaitStatus) {
	EXPECT_EQ(0, runShellCommand("true"));
	// The exit code sits in the second byte of the wait status: 3 * 256 = 768.
	EXPECT_EQ(768, runShellCommand("exit 3"));
	int status = runShellCommand("kill -TERM $$");
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(SpawnTest, MissingProgramPrintsExecErrorAndExitsWith1) {
	const char *argv[] = { "/nonexistent/corvane-no-such-program", nullptr };
	SubprocessInfo info;
	SubprocessOutput output;
	// The callback runs in the child before exec, so the error text goes to the captured pipe
	// instead of the test's stderr.
	runCommandAndCaptureOutput(argv, info, output, 4096, true, redirectStderrToStdout);
	EXPECT_EQ("*** ERROR: cannot execute /nonexistent/corvane-no-such-program: "
		"No such file or directory (errno=2)\n", output.data);
	ASSERT_TRUE(WIFEXITED(info.status));
	EXPECT_EQ(1, WEXITSTATUS(info.status));
}

TEST(SpawnTest, CaptureStopsAtMaxSizeOrEndOfFile) {
	const char *argv[] = { "/bin/sh", "-c", "head -c 10000 /dev/zero", nullptr };
	struct Case {
		size_t maxSize;
		size_t expectedSize;
		bool expectedEof;
	} cases[] = {
		{ 4096, 4096, false },
		{ 10000, 10000, false },
		{ 20000, 10000, true },
		{ 0, 0, false },
	};
	// Exactly 10000 bytes fill the limit before a read can report end of file, so eof stays false;
	// with 20000 the extra room lets that read happen.
	for (const Case &c: cases) {
		SCOPED_TRACE(c.maxSize);
		SubprocessInfo info;
		SubprocessOutput output;
		runCommandAndCaptureOutput(argv, info, output, c.maxSize);
		EXPECT_EQ(c.expectedSize, output.data.size());
		EXPECT_EQ(std::string(c.expectedSize, '\0'), output.data);
		EXPECT_EQ(c.expectedEof, output.eof);
		EXPECT_NE(-1, info.status);
		EXPECT_FALSE(processExists(info.pid));
	}
}

TEST(SpawnTest, WithoutWaitingTheChildKeepsRunning) {
	const char *argv[] = { "sleep", "60", nullptr };
	SubprocessInfo info;
	runCommand(argv, info, false);
	EXPECT_EQ(-1, info.status);
	ASSERT_GT(info.pid, 0);
	EXPECT_TRUE(processExists(info.pid));
	kill(info.pid, SIGKILL);
	waitpid(info.pid, nullptr, 0);
}

TEST(SpawnTest, InterruptedWaiterKillsAndReapsItsChild) {
	TempDir dir;
	std::string started = dir.file("started");
	// exec makes sleep take over the shell's pid, so killing that pid leaves no sleep behind. The
	// file shows that the child is running before the interrupt is sent.
	std::string script = "touch " + started + " && exec sleep 60";
	SubprocessInfo info;
	bool interrupted = false;
	qel::thread thr([&]() {
		const char *argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
		try {
			runCommand(argv, info);
		} catch (const qel::thread_interrupted &) {
			interrupted = true;
			throw;
		}
	}, "spawn waiter", 0);
	while (access(started.c_str(), F_OK) != 0) {
		usleep(1000);
	}
	thr.interrupt_and_join(true);
	// The join makes interrupted and info, written by the other thread, readable here without a
	// lock.
	EXPECT_TRUE(interrupted);
	// Reaped, not just killed: a zombie would still exist.
	EXPECT_FALSE(processExists(info.pid));
}

// A kill that keeps failing must not leave its caller waiting for a
// process that lives on; a passing failure is tried again, and a child
// reaped elsewhere counts as reaped.
TEST(SpawnTest, KillAndReapNeverWaitsForAChildItCouldNotKill) {
	const char *argv[] = { "sleep", "60", nullptr };
	SubprocessInfo info;
	runCommand(argv, info, false);
	ASSERT_GT(info.pid, 0);

	qel::ErrorChance always = { 1.0, EIO };
	qel::setup_random_failure_simulation(&always, 1);
	bool reaped = killAndReap(info.pid);
	// Saved at once, because the calls below may change errno.
	int e = errno;
	qel::setup_random_failure_simulation(nullptr, 0);
	EXPECT_FALSE(reaped);
	EXPECT_EQ(EIO, e);
	EXPECT_TRUE(processExists(info.pid));

	srandom(3);
	qel::ErrorChance sometimes = { 0.5, EIO };
	qel::setup_random_failure_simulation(&sometimes, 1);
	unsigned int tries = 0;
	// With half of the calls failing, one attempt may give up, so up to 20 are made on the child
	// that survived the first part.
	while (processExists(info.pid) && tries++ < 20) {
		killAndReap(info.pid);
	}
	qel::setup_random_failure_simulation(nullptr, 0);
	EXPECT_FALSE(processExists(info.pid));
	// Reaped already: nothing left to kill or wait for.
	EXPECT_TRUE(killAndReap(info.pid));
}

TEST(SpawnTest, ChildrenStartWithOnlyStandardDescriptors) {
	int fd = open("/dev/null", O_RDONLY);
	ASSERT_NE(-1, fd);
	// dup2 leaves close-on-exec off, so descriptor 7 would show up in the child if it were not
	// closed there.
	ASSERT_EQ(7, dup2(fd, 7));
	const char *argv[] = { "/bin/ls", "/proc/self/fd", nullptr };
	SubprocessInfo info;
	SubprocessOutput output;
	runCommandAndCaptureOutput(argv, info, output, 4096);
	close(7);
	close(fd);
	// 0-2, plus the directory that ls itself opened.
	EXPECT_EQ("0\n1\n2\n3\n", output.data);
}

TEST(SpawnTest, CloseAllFileDescriptorsLeavesOnlyTheFirstThree) {
	pid_t pid = fork();
	ASSERT_NE(-1, pid);
	// Forked, because closing descriptors in the test process would break it. _exit skips the exit
	// handlers and stdio buffers copied from the parent; code 2 means that a standard descriptor
	// was lost, 3 that another one stayed open.
	if (pid == 0) {
		dup2(0, 7);
		closeAllFileDescriptors(2);
		for (int fd = 0; fd <= 2; fd++) {
			if (fcntl(fd, F_GETFD) == -1) {
				_exit(2);
			}
		}
		for (int fd = 3; fd < 1024; fd++) {
			if (fcntl(fd, F_GETFD) != -1) {
				_exit(3);
			}
		}
		_exit(0);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(SpawnTest, FileDescriptorLimitRule) {
	struct Case {
		long long openMax, hardLimit, expected;
	} cases[] = {
		{ 1024, 4096, 4096 },
		{ 1024, LLONG_MAX, 1024 },     // unlimited hard limit
		{ 1024, 512, 1024 },           // hard limit below sysconf
		{ 1024, 0, 1024 },             // getrlimit failed
		{ -1, -5, 9999 },
		{ 1, 1, 2 },
	};
	// The larger value wins unless the hard limit is LLONG_MAX. With no positive value the result
	// is 9999, and 1 is raised to 2.
	for (const Case &c: cases) {
		EXPECT_EQ(c.expected, computeFileDescriptorLimit(c.openMax, c.hardLimit))
			<< c.openMax << " " << c.hardLimit;
	}
	EXPECT_GE(getFileDescriptorLimit(), 3);
}

TEST(SpawnTest, RootFindsBareProgramNamesOnlyInTheSafePath) {
	if (geteuid() != 0) {
		GTEST_SKIP() << "only root ignores the inherited PATH";
	}
	TempDir dir;
	std::string marker = dir.file("marker");
	writeFile(dir.file("true"), "#!/bin/sh\ntouch " + marker + "\n");
	chmod(dir.file("true").c_str(), 0755);

	const char *oldPath = getenv("PATH");
	std::string savedPath = oldPath == nullptr ? "" : oldPath;
	setenv("PATH", dir.path().c_str(), 1);
	const char *argv[] = { "true", nullptr };
	SubprocessInfo info;
	runCommand(argv, info);
	setenv("PATH", savedPath.c_str(), 1);

	EXPECT_EQ(0, info.status);
	EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the planted program ran";
}

TEST(SpawnTest, DisableMallocDebuggingRemovesOnlyTheDebugEntry) {
	struct Case {
		const char *before;
		const char *after; // null: variable removed
	} cases[] = {
		{ "/usr/lib/libgmalloc.dylib", nullptr },
		{ "/a.dylib:/usr/lib/libgmalloc.dylib", "/a.dylib" },
		{ "/usr/lib/libgmalloc.dylib:/b.dylib", "/b.dylib" },
		{ "/a.dylib:/usr/lib/libgmalloc.dylib:/b.dylib", "/a.dylib:/b.dylib" },
		{ "/a.dylib", "/a.dylib" },
	};
	// An entry goes together with one colon, wherever it stands in the list, and the variable is
	// unset when nothing remains.
	for (const Case &c: cases) {
		setenv("DYLD_INSERT_LIBRARIES", c.before, 1);
		setenv("MALLOC_CHECK_", "3", 1);
		disableMallocDebugging();
		const char *value = getenv("DYLD_INSERT_LIBRARIES");
		if (c.after == nullptr) {
			EXPECT_EQ(nullptr, value) << c.before;
		} else {
			ASSERT_NE(nullptr, value) << c.before;
			EXPECT_STREQ(c.after, value);
		}
		EXPECT_EQ(nullptr, getenv("MALLOC_CHECK_"));
	}
	unsetenv("DYLD_INSERT_LIBRARIES");
}
