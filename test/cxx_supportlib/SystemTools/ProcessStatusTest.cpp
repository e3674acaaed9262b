/*
 * Checks the reading of a process's parent, effective uid, state and session from the text formats
 * of /proc. Tables of sample texts cover the two parsers, including misleading process names and
 * cut-off input. The other tests read live processes: this one, then a forked child that is held
 * as a zombie and finally reaped, so that each reader is seen with a running, a dead and a
 * vanished process.
 */
#include <gtest/gtest.h>
#include <SystemTools/ProcessStatus.h>

#include <string>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

namespace {

// Real and effective uid differ (1000 and 1001), so taking the wrong column would be noticed.
const char LIVE_STATUS[] = "Name:\truby\nUmask:\t0022\nState:\tS (sleeping)\n"
	"Tgid:\t4242\nNgid:\t0\nPid:\t4242\nPPid:\t4100\nTracerPid:\t0\n"
	"Uid:\t1000\t1001\t1000\t1001\nGid:\t100\t100\t100\t100\n";

TEST(ProcessStatusTest, ParsesParentEffectiveUidAndZombieState) {
	// The last three fields are compared only if parsed is true; in failing rows they are fillers.
	struct Case {
		std::string text;
		bool parsed;
		pid_t ppid;
		uid_t uid;
		bool zombie;
	} cases[] = {
		{ LIVE_STATUS, true, 4100, 1001, false },
		{ "State:\tZ (zombie)\nPPid:\t1\nUid:\t0\t0\t0\t0\n", true, 1, 0, true },
		// "PPid" must start a line; "Uid" needs its effective field.
		{ "Name:\tx PPid:\t3\nUid:\t5\t6\t5\t5\n", false, -1, (uid_t) -1, false },
		{ "PPid:\t3\nUid:\t5\n", false, -1, (uid_t) -1, false },
		{ "PPid:\t3\n", false, -1, (uid_t) -1, false },
		{ "", false, -1, (uid_t) -1, false },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.text);
		ProcessStatus status;
		ASSERT_EQ(c.parsed, parseProcessStatus(c.text, status));
		if (c.parsed) {
			EXPECT_EQ(c.ppid, status.ppid);
			EXPECT_EQ(c.uid, status.uid);
			EXPECT_EQ(c.zombie, status.zombie);
		}
	}
}

TEST(ProcessStatusTest, ReadsRealProcessesAndTellsAGoneOne) {
	ASSERT_TRUE(processStatusAvailable());
	ProcessStatus status;
	ASSERT_EQ(PROCESS_STATUS_READ, readProcessStatus(getpid(), status));
	EXPECT_EQ(getppid(), status.ppid);
	EXPECT_EQ(geteuid(), status.uid);
	EXPECT_FALSE(status.zombie);

	pid_t child = fork();
	if (child == 0) {
		// _exit skips the exit handlers and stdio buffers inherited from the test process, which
		// would otherwise run or be flushed twice.
		_exit(0);
	}
	ASSERT_NE(-1, child);
	// Not reaped yet: a zombie whose parent is us, until waitpid.
	siginfo_t info;
	// Blocks until the child has exited, which rules out a race, while WNOWAIT leaves it unreaped
	// for the checks below.
	ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
	ASSERT_EQ(PROCESS_STATUS_READ, readProcessStatus(child, status));
	EXPECT_TRUE(status.zombie);
	EXPECT_EQ(getpid(), status.ppid);
	ASSERT_EQ(child, waitpid(child, nullptr, 0));
	EXPECT_EQ(PROCESS_STATUS_GONE, readProcessStatus(child, status));
}

TEST(ProcessStatusTest, ParsesStateAndSessionAfterTheLastParenthesis) {
	// The session is the fourth field after the name: in the first row S, 4100, 4242, then 4000. A
	// row that stops before it, or has no closing parenthesis, fails.
	struct Case {
		std::string text;
		bool parsed;
		char state;
		pid_t sid;
	} cases[] = {
		{ "4242 (ruby) S 4100 4242 4000 0 -1 4194560 118 0 0 0\n", true, 'S', 4000 },
		// A name may hold spaces and parentheses, ") Z 1 2 3" included.
		{ "77 (a) Z 1 2 3 (b) R 10 20 30 0 -1\n", true, 'R', 30 },
		{ "78 (x y)) Z 1 78 78 0\n", true, 'Z', 78 },
		{ "79 ()) S 1 2 3\n", true, 'S', 3 },
		{ "80 (ruby S 1 2 3\n", false, 0, 0 },
		{ "81 (ruby) S 1 2\n", false, 0, 0 },
		{ "", false, 0, 0 },
	};
	for (const Case &c: cases) {
		SCOPED_TRACE(c.text);
		char state = 0;
		pid_t sid = 0;
		ASSERT_EQ(c.parsed, parseProcessStateAndSession(c.text, state, sid));
		if (c.parsed) {
			EXPECT_EQ(c.state, state);
			EXPECT_EQ(c.sid, sid);
		}
	}
}

TEST(ProcessStatusTest, ReadsStateAndSessionOfRealProcesses) {
	char state;
	pid_t sid;
	ASSERT_TRUE(readProcessStateAndSession(getpid(), state, sid));
	EXPECT_EQ(getsid(0), sid);
	EXPECT_NE('Z', state);

	pid_t child = fork();
	if (child == 0) {
		// Makes the child leader of a new session, so its sid equals its own pid and cannot be
		// confused with the parent's.
		setsid();
		_exit(0);
	}
	ASSERT_NE(-1, child);
	siginfo_t info;
	ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
	ASSERT_TRUE(readProcessStateAndSession(child, state, sid));
	EXPECT_EQ('Z', state);
	EXPECT_EQ(child, sid);
	ASSERT_EQ(child, waitpid(child, nullptr, 0));
	// Once reaped, the child has no entry left to read.
	EXPECT_FALSE(readProcessStateAndSession(child, state, sid));
}

} // namespace
