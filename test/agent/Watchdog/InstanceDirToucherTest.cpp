/*
 * Lets the toucher walk temporary directories and checks that it renews the modification time of
 * what is inside an instance directory and of nothing outside. Entries are first set to one fixed
 * old time, so a different time proves a touch. Other tests freeze a running walk, found through
 * /proc, before the toucher is destroyed, call the steps of the walk's child directly, and make
 * fork fail to count the logged warnings. Steps that change the account, limits, priority or
 * working directory run in a child process, which reports back as a string.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include <FileTools/FileManip.h>
#include <Watchdog/InstanceDirToucher.h>

#include "TestSupport.h"
#include "WatchdogTestSupport.h"

using namespace std;
using namespace TestSupport;
using namespace WatchdogTestSupport;

namespace {

// Long before any test run.
const time_t OLD_TIME = 1000000000;

// Both values are in microseconds: 10000 is a hundredth of a second.
InstanceDirToucher::Timing
timing(unsigned long long intervalUsec, unsigned long long retryUsec) {
	InstanceDirToucher::Timing result;
	result.intervalUsec = intervalUsec;
	result.retryUsec = retryUsec;
	return result;
}

// nftw() hands its callback no user pointer, so allEntries() passes its result vector through this
// global. It has meaning only during that call, and two walks must not overlap.
vector<string> *collected;

int
collectEntry(const char *path, const struct stat *, int, struct FTW *) {
	collected->push_back(path);
	// Zero tells nftw() to go on; another value would end the walk early.
	return 0;
}

// Every entry below `dir` and `dir` itself, links not followed.
vector<string>
allEntries(const string &dir) {
	vector<string> result;
	collected = &result;
	// 16 bounds the directories that nftw() keeps open at once, not the depth it can reach.
	nftw(dir.c_str(), collectEntry, 16, FTW_PHYS);
	return result;
}

// True for an empty list. Any time other than OLD_TIME counts as touched.
bool
allTouched(const vector<string> &entries) {
	for (const string &entry: entries) {
		if (fileInfo(entry).mtime == OLD_TIME) {
			return false;
		}
	}
	return true;
}

// A "find" that is our own child, or -1.
pid_t
findOwnFindProcess() {
	DIR *proc = opendir("/proc");
	pid_t found = -1;
	while (struct dirent *entry = readdir(proc)) {
		// atoi() gives 0 for names such as "self" or "meminfo", which the next check skips.
		pid_t pid = atoi(entry->d_name);
		if (pid <= 0) {
			continue;
		}
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
		FILE *f = fopen(path, "r");
		// A process may end between the directory read and this open, so a failure is no error.
		if (f == nullptr) {
			continue;
		}
		char comm[64] = "";
		char state = 0;
		int ppid = 0;
		// The starred pid is not counted, so a complete match returns 3. The width 63 leaves room
		// for the terminating null in `comm`.
		int n = fscanf(f, "%*d (%63[^)]) %c %d", comm, &state, &ppid);
		fclose(f);
		// A forked child bears our own name until it executes find, so a match is past its exec.
		// It may already be a zombie, though, which is why the caller checks the state.
		if (n == 3 && ppid == getpid() && string(comm) == "find") {
			found = pid;
			break;
		}
	}
	closedir(proc);
	return found;
}

// The state letter from /proc, or 0 when the process is gone or its line cannot be read.
char
processState(pid_t pid) {
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int) pid);
	FILE *f = fopen(path, "r");
	if (f == nullptr) {
		return 0;
	}
	char state = 0;
	if (fscanf(f, "%*d (%*[^)]) %c", &state) != 1) {
		state = 0;
	}
	fclose(f);
	return state;
}

} // namespace


TEST(InstanceDirToucherTest, TouchesEverythingInsideAndNothingOutside) {
	TempDir instance;
	TempDir outside;
	string victim = outside.file("victim");
	string ghost = outside.file("ghost");
	writeFile(victim, "keep");

	writeFile(instance.file("file"), "x");
	makeDirTree(instance.file("sub/deeper"));
	writeFile(instance.file("sub/deeper/file"), "x");
	writeFile(instance.file("name with blanks"), "x");
	writeFile(instance.file("name\nwith\nnewlines"), "x");
	// Two links that lead outside: following the first would change the victim's time, and
	// touching through the second would create the ghost.
	symlink(victim.c_str(), instance.file("link").c_str());
	symlink(ghost.c_str(), instance.file("dangling").c_str());
	// Split at the blank or the line feed, these paths name the outside
	// files: "./a " + "/<outside>/victim".
	makeDirTree(instance.file("a ") + outside.path());
	writeFile(instance.file("a ") + victim, "inside");
	makeDirTree(instance.file("b\n") + outside.path());
	writeFile(instance.file("b\n") + ghost, "inside");

	vector<string> inside = allEntries(instance.path());
	// The times are set only once the tree is complete, because creating an entry renews the time
	// of its directory.
	for (const string &entry: inside) {
		setFileTime(entry, OLD_TIME);
	}
	for (const string &entry: allEntries(outside.path())) {
		setFileTime(entry, OLD_TIME);
	}

	{
		// The first walk comes only after an interval.
		InstanceDirToucher toucher(instance.path(), "");
		// With the default timing, this pause is far too short for a first walk.
		usleep(100000);
	}
	EXPECT_EQ(OLD_TIME, fileInfo(instance.path()).mtime);
	EXPECT_EQ(OLD_TIME, fileInfo(instance.file("file")).mtime);

	{
		InstanceDirToucher toucher(instance.path(), "", timing(10000, 10000));
		EXPECT_TRUE(waitUntil([&]() { return allTouched(inside); }, 10000));
	}
	// Repeats the check entry by entry so that a failure names the path.
	for (const string &entry: inside) {
		EXPECT_NE(OLD_TIME, fileInfo(entry).mtime) << entry;
	}
	EXPECT_EQ(OLD_TIME, fileInfo(victim).mtime);
	EXPECT_EQ(OLD_TIME, fileInfo(outside.path()).mtime);
	EXPECT_FALSE(fileInfo(ghost).exists);
	EXPECT_EQ(1, countEntries(outside.path()));
	EXPECT_EQ("keep", readFile(victim));
	// A path cut in two could also create a new file inside the instance directory, which the
	// count would show.
	EXPECT_EQ(inside.size(), allEntries(instance.path()).size()) << "something was created";
}

TEST(InstanceDirToucherTest, InterruptionKillsARunningWalk) {
	TempDir instance;
	for (int i = 0; i < 300; i++) {
		writeFile(instance.file("file" + to_string(i)), "x");
	}
	// Declared outside the block because it is examined after the toucher's destructor has run.
	pid_t walker = -1;
	{
		InstanceDirToucher toucher(instance.path(), "", timing(1000, 1000));
		// Catch one walk and hold it still, so that it is surely running
		// when the toucher is destroyed.
		bool caught = waitUntil([&]() {
			walker = findOwnFindProcess();
			// The walk may end between being found and being signalled; the outer wait then looks
			// for the next one.
			if (walker == -1 || kill(walker, SIGSTOP) != 0) {
				return false;
			}
			// Stopping takes effect with a delay, and a zombie accepts signals too. So wait until
			// the process is stopped (T), dead (Z) or gone (0), and count only T as caught.
			bool stopped = waitUntil([&]() {
				char state = processState(walker);
				return state == 'T' || state == 'Z' || state == 0;
			}, 1000) && processState(walker) == 'T';
			return stopped;
		}, 20000);
		ASSERT_TRUE(caught) << "no walk seen";
	}
	// Signal 0 only asks whether the process exists. A zombie still does, so ESRCH proves that the
	// walk was both killed and reaped.
	bool gone = kill(walker, 0) == -1 && errno == ESRCH;
	EXPECT_TRUE(gone) << "the walk was not killed and reaped";
	// Keeps a failed test from leaving a stopped child behind.
	if (!gone) {
		kill(walker, SIGKILL);
		waitpid(walker, nullptr, 0);
	}
}

TEST(InstanceDirToucherTest, StepsOfTheWalksChildBeforeExec) {
	TempDir dir;
	struct {
		const char *description;
		string instanceDir;
		const char *oomScore;
		int exitStatus;
		string expectedStderr;
		string expectedOomScore;    // empty: unchanged
	} cases[] = {
		{ "plain", dir.path(), "", 0, "", "" },
		{ "with an OOM score", dir.path(), "321\n", 0, "", "321\n" },
		{ "an unusable OOM score", dir.path(), "abc", 0,
		  "Unable to set OOM score to abc (legacy: false) due to error: Invalid argument "
		  "(errno=22). Process will remain at inherited OOM score.", "" },
		{ "a missing directory", dir.file("missing"), "", 1,
		  "chdir(\"" + dir.file("missing") + "\") failed: No such file or directory (errno=2)",
		  "" },
	};
	int n = 0;
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		string stderrFile = dir.file("stderr" + to_string(n++));
		// afterFork() changes the working directory, OOM score and priority of the process it runs
		// in, so it gets a child of its own.
		ChildResult result = runInChild([&]() {
			int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 2);
			close(fd);
			string oomBefore = readFile("/proc/self/oom_score_adj");
			errno = 0;
			int priorityBefore = getpriority(PRIO_PROCESS, 0);
			InstanceDirToucher::afterFork(c.instanceDir.c_str(), c.oomScore);
			char cwd[PATH_MAX];
			string oomAfter = readFile("/proc/self/oom_score_adj");
			// Niceness ends at 19: from 0 the expected value is 1, from 19 it stays 19.
			int expectedPriority = priorityBefore + 1 > 19 ? 19 : priorityBefore + 1;
			// Three fields joined by "|": working directory, OOM score if changed, priority. The
			// second case reports its path, then "321" with the line feed that /proc adds, then
			// "lowered".
			return string(getcwd(cwd, sizeof(cwd)) ? cwd : "?")
				+ "|" + (oomAfter == oomBefore ? string() : oomAfter)
				+ "|" + (getpriority(PRIO_PROCESS, 0) == expectedPriority ? "lowered" : "same");
		});
		EXPECT_TRUE(result.exitedWith(c.exitStatus));
		EXPECT_EQ(c.expectedStderr, readFile(stderrFile));
		// With a missing directory the child exits inside afterFork() and never builds a report.
		if (c.exitStatus == 0) {
			EXPECT_EQ(c.instanceDir + "|" + c.expectedOomScore + "|lowered", result.report);
		}
	}
}

TEST(InstanceDirToucherTest, AWalkThatCannotStartIsRetriedAfterTheShortPause) {
	if (!testAccountsAvailable()) {
		GTEST_SKIP() << "needs root and the test accounts";
	}
	TempDir dir;
	// The child writes its log here as the test account.
	chmod(dir.path().c_str(), 0777);
	// The text speaks of 2 minutes whatever pause a case sets.
	const string warning = "Could not touch the Halvern Corvane(R) instance directory "
		"(Cannot fork() a new process: Resource temporarily unavailable (errno=11)). "
		"Retrying in 2 minutes...";
	// An hour's retry pause allows one warning. If the 20 ms interval were used instead, more
	// would follow during the final sleep.
	struct {
		const char *description;
		unsigned long long retryUsec;
		int expectedWarnings;    // at least this many
		bool exactly;
	} cases[] = {
		// The next try waits for the retry pause, not for the interval.
		{ "a long retry pause", 3600ull * 1000000, 1, true },
		{ "a short retry pause", 10000, 4, false },
	};
	int n = 0;
	for (const auto &c: cases) {
		SCOPED_TRACE(c.description);
		string logPath = dir.file("log" + to_string(n++));
		ChildResult result = runInChild([&]() {
			string error = switchToUser(TEST_USER);
			if (!error.empty()) {
				return error;
			}
			LogFile log(logPath);
			// Built before the limit is set, since the limit counts threads too and would also
			// stop new ones from starting. Root is exempt from it, hence the switch of account.
			InstanceDirToucher toucher(dir.path(), "", timing(20000, c.retryUsec));
			// This process (with its threads) is already over the limit, so
			// every fork fails.
			struct rlimit limit = { 1, 1 };
			setrlimit(RLIMIT_NPROC, &limit);
			waitUntil([&]() {
				return countOccurrences(log.contents(), warning) >= c.expectedWarnings;
			}, 5000);
			// Room for one more interval, in which nothing may happen.
			usleep(200000);
			return log.contents();
		});
		EXPECT_TRUE(result.exitedWith(0));
		int warnings = countOccurrences(result.report, warning);
		if (c.exactly) {
			EXPECT_EQ(c.expectedWarnings, warnings) << result.report;
		} else {
			EXPECT_GE(warnings, c.expectedWarnings) << result.report;
		}
		EXPECT_NE(string::npos, result.report.find("[ W ")) << result.report;
	}
}
