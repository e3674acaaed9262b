/*
 * Tests shared descriptor handles, scope guards and a pipe-based event against the kernel's own
 * view, obtained through fcntl, readlink and /proc. Many steps rely on the POSIX rule that a new
 * descriptor gets the lowest free number, which lets a test reuse a number on purpose or name one
 * that is closed. Descriptors opened by another thread meanwhile would upset these results. The
 * failure simulation outlives the calls that set it up, so the test using it switches it off at
 * its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <Exceptions.h>
#include <FileDescriptor.h>
#include <RandomGenerator.h>
#include <IOTools/TimedIO.h>
#include <TestSupport.h>
#include <qel/syscalls.h>
#include "LoggingKit/LogTestSupport.h"

namespace {

// F_GETFD changes nothing and fails with EBADF when the number is not open, which makes it a probe
// without side effects.
bool
isOpen(int fd) {
	return fcntl(fd, F_GETFD) != -1;
}

// A descriptor number that is surely not open.
int
closedNumber() {
	// The number stays closed only until the next open or dup, which may hand it out again, so
	// callers use it at once.
	int fd = dup(0);
	close(fd);
	return fd;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t
countOccurrences(const std::string &haystack, const std::string &needle) {
	size_t count = 0;
	for (size_t pos = haystack.find(needle); pos != std::string::npos;
		pos = haystack.find(needle, pos + 1))
	{
		count++;
	}
	return count;
}

// Member order matters: dir must exist before fdLogFile is derived from it, and destruction in
// reverse order drops the log context before the directory.
class FdLogTest: public ::testing::Test {
protected:
	TestSupport::TempDir dir;
	std::string fdLogFile = dir.file("fd.log");
	std::unique_ptr<InstalledLogContext> installed;

	void SetUp() override {
		Json::Value config(Json::objectValue);
		config["level"] = "crit";
		config["target"] = dir.file("main.log");
		config["redirect_stderr"] = false;
		config["file_descriptor_log_target"] = fdLogFile;
		installed.reset(new InstalledLogContext(config));
	}

	std::string fdLog() {
		return TestSupport::readFile(fdLogFile);
	}
};

} // namespace


TEST(FileDescriptorTest, NegativeNumbersGiveEmptyHandles) {
	FileDescriptor fd(-1, __FILE__, __LINE__);
	EXPECT_EQ(-1, (int) fd);
	fd.close();
	EXPECT_EQ(-1, (int) FileDescriptor());
}

TEST(FileDescriptorTest, CopiesShareOneClose) {
	FileDescriptorPair p = createPipe(__FILE__, __LINE__);
	// Kept as a plain number because the handles read -1 once closed.
	int number = p[0];
	{
		FileDescriptor copy = p[0];
		p[0].close();
		EXPECT_EQ(-1, (int) copy);
		EXPECT_EQ(-1, (int) p[0]);
		EXPECT_FALSE(isOpen(number));

		// The number is reused; the last copy must not close it again.
		int reused = dup(p[1]);
		// dup returns the lowest free number, which is the one just closed. A copy that still
		// remembered it would close this unrelated descriptor at the end of the block.
		ASSERT_EQ(number, reused);
	}
	EXPECT_TRUE(isOpen(number));
	close(number);
}

TEST(FileDescriptorTest, LastOwnerCloses) {
	int number;
	{
		FileDescriptorPair p = createPipe(__FILE__, __LINE__);
		number = p[0];
		FileDescriptor copy = p[0];
		// Drops the pair's references, leaving copy as the last owner of the read end until the
		// block ends.
		p = FileDescriptorPair();
		EXPECT_TRUE(isOpen(number));
	}
	EXPECT_FALSE(isOpen(number));

	int kept = dup(0);
	{
		// With false as the last argument the handle does not own the number, so its destructor
		// leaves it open.
		FileDescriptor fd(kept, __FILE__, __LINE__, false);
	}
	EXPECT_TRUE(isOpen(kept));
	close(kept);
}

TEST(FileDescriptorTest, AssignmentKeepsErrno) {
	FileDescriptor fd(dup(0), __FILE__, __LINE__);
	errno = ETIMEDOUT;
	// Assigning closes the descriptor held before; that cleanup must not disturb an errno the
	// caller has yet to read.
	fd.assign(dup(0), __FILE__, __LINE__);
	EXPECT_EQ(ETIMEDOUT, errno);
	fd = FileDescriptor();
	EXPECT_EQ(ETIMEDOUT, errno);
}

TEST(FileDescriptorTest, PipesAndSocketPairs) {
	FileDescriptorPair p = createPipe(__FILE__, __LINE__);
	writeExact(p[1], "x");
	unsigned long long timeout = 1000000;
	EXPECT_TRUE(waitUntilReadable(p[0], &timeout));

	FileDescriptorPair s = createUnixSocketPair(__FILE__, __LINE__);
	writeExact(s[0], "to");
	writeExact(s[1], "fro");
	char buf[3];
	EXPECT_EQ(2u, readExact(s[1], buf, 2));
	EXPECT_EQ(3u, readExact(s[0], buf, 3));

	try {
		p[2];
		FAIL() << "ArgumentException expected";
	} catch (const ArgumentException &e) {
		EXPECT_STREQ("Index must be either 0 of 1", e.what());
	}
}

TEST(FileDescriptorTest, SafelyClose) {
	try {
		safelyClose(closedNumber());
		FAIL() << "SystemException expected";
	} catch (const SystemException &e) {
		EXPECT_EQ("Cannot close file descriptor", e.brief());
		EXPECT_EQ(EBADF, e.code());
	}
	// With true the EBADF that threw above is ignored.
	safelyClose(closedNumber(), true);
}

TEST(FdGuardTest, ClearRunNowAndMove) {
	int fd = dup(0);
	{
		FdGuard guard(fd, nullptr, 0);
		guard.clear();
	}
	EXPECT_TRUE(isOpen(fd));

	{
		FdGuard guard(fd, nullptr, 0);
		FdGuard moved(std::move(guard));
		moved.clear();
	}
	EXPECT_TRUE(isOpen(fd));

	int other = dup(0);
	{
		FdGuard a(fd, nullptr, 0);
		FdGuard b(other, nullptr, 0);
		// Closes fd at once and takes over other. b is destroyed first, so if it were still armed
		// it would close other and a's own close would then fail.
		a = std::move(b);
		EXPECT_FALSE(isOpen(fd));
		EXPECT_TRUE(isOpen(other));
	}
	EXPECT_FALSE(isOpen(other));

	FdGuard guard(closedNumber(), nullptr, 0);
	EXPECT_THROW(guard.runNow(), SystemException);
	guard.runNow(); // disarmed by the failed close
}

TEST(FdGuardTest, CloseFailurePropagatesUnlessUnwinding) {
	// The guard's destructor itself throws here, which is possible because no other exception is
	// in flight.
	EXPECT_THROW({ FdGuard guard(closedNumber(), nullptr, 0); }, SystemException);

	StderrCapture capture;
	int number = closedNumber();
	try {
		// A second exception thrown during unwinding would terminate the process, so the failed
		// close is reported on stderr and "first" carries on.
		FdGuard guard(number, nullptr, 0);
		throw std::runtime_error("first");
	} catch (const std::runtime_error &e) {
		EXPECT_STREQ("first", e.what());
	}
	EXPECT_NE(std::string::npos, capture.read().find("Error closing file descriptor "
		+ std::to_string(number) + ": Cannot close file descriptor"));
}

TEST(EventFdTest, NotifyNeverBlocks) {
	EventFd event(__FILE__, __LINE__, "test");
	unsigned long long timeout = 0;
	EXPECT_FALSE(waitUntilReadable(event.fd(), &timeout));
	EXPECT_EQ(O_NONBLOCK, fcntl(event.writerFd(), F_GETFL) & O_NONBLOCK);
	EXPECT_EQ(FD_CLOEXEC, fcntl(event.writerFd(), F_GETFD) & FD_CLOEXEC);

	// Far more notifications than a small pipe holds.
	ASSERT_NE(-1, fcntl(event.writerFd(), F_SETPIPE_SZ, 4096));
	// The writer is non-blocking, so a full pipe makes write fail with EAGAIN. Notify has to
	// accept that, since the unread data already wakes the reader.
	for (int i = 0; i < 10000; i++) {
		event.notify();
	}
	timeout = 0;
	EXPECT_TRUE(waitUntilReadable(event.fd(), &timeout));
}

// A write that fails now and then (as the fault-injection runs make them
// fail) must not lose the wake-up: a shutdown waits on such a notification.
TEST(EventFdTest, NotifyTriesAFailedWriteAgain) {
	EventFd event(__FILE__, __LINE__, "test");
	srandom(1);
	qel::ErrorChance sometimes = { 0.5, EIO };
	qel::setup_random_failure_simulation(&sometimes, 1);
	char c;
	// At a chance of 0.5 per call, 50 rounds are all but certain to include failed writes. Reading
	// one byte each round empties the pipe again, so an earlier notification cannot hide a lost
	// one.
	for (int i = 0; i < 50; i++) {
		EXPECT_NO_THROW(event.notify()) << "notification " << i;
		EXPECT_EQ(1, ::read(event.fd(), &c, 1)) << "notification " << i << " lost";
	}
	qel::ErrorChance always = { 1.0, EIO };
	qel::setup_random_failure_simulation(&always, 1);
	try {
		event.notify();
		// ADD_FAILURE carries on where FAIL would return and leave the simulation switched on for
		// later tests.
		ADD_FAILURE() << "a write that keeps failing must throw";
	} catch (const SystemException &e) {
		EXPECT_EQ(EIO, e.code());
	}
	qel::setup_random_failure_simulation(nullptr, 0);
}

// The descriptors that a program run by this process would still have,
// as /proc/<its pid>/fd shows them to it: "number -> target" lines.
static std::string
descriptorsOfAnExecutedChild() {
	int out[2];
	// Close-on-exec keeps the helper pipe's own numbers out of the listing; the copy that dup2
	// makes as number 1 lacks the flag and survives the exec.
	if (pipe2(out, O_CLOEXEC) == -1) {
		return "pipe failed";
	}
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		execl("/bin/sh", "/bin/sh", "-c",
			"for f in /proc/$$/fd/*; do echo \"${f##*/} -> $(readlink $f)\"; done",
			(char *) nullptr);
		// Reached only if execl fails. _exit skips the parent's exit handlers and buffered output,
		// which the child inherited.
		_exit(127);
	}
	// While the parent held a write end, read would never report end of file and the loop below
	// would hang.
	close(out[1]);
	std::string result;
	char buffer[4096];
	ssize_t n;
	while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
		result.append(buffer, n);
	}
	close(out[0]);
	waitpid(pid, nullptr, 0);
	return result;
}

static std::string
linkOf(int fd) {
	char buffer[256];
	// readlink adds no terminating NUL, so the string is built from the returned length.
	ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(),
		buffer, sizeof(buffer));
	return n <= 0 ? std::string() : std::string(buffer, n);
}

TEST(EventFdTest, NeitherItNorTheRandomStreamReachesAnExecutedProgram) {
	EventFd event(__FILE__, __LINE__, "test");
	RandomGenerator random;
	EXPECT_EQ(FD_CLOEXEC, fcntl(event.fd(), F_GETFD) & FD_CLOEXEC);
	// Both ends of a pipe show the same "pipe:[inode]" target, so searching for the reader's link
	// finds an inherited writer as well.
	std::string reader = linkOf(event.fd());
	ASSERT_EQ(0u, reader.find("pipe:[")) << reader;

	std::string inherited = descriptorsOfAnExecutedChild();
	// Proves that the listing worked; an empty one would pass the two negative checks below.
	ASSERT_NE(std::string::npos, inherited.find("0 -> ")) << inherited;
	EXPECT_EQ(std::string::npos, inherited.find(reader)) << inherited;
	EXPECT_EQ(std::string::npos, inherited.find("/dev/urandom")) << inherited;
}

TEST_F(FdLogTest, OpenAndCloseEntriesCarryTheirSourceLines) {
	{
		FileDescriptorPair p = createPipe("Caller.cpp", 42);
	}
	std::string log = fdLog();
	EXPECT_EQ(2u, countOccurrences(log, "Caller.cpp:42 ]: File descriptor opened: "));
	EXPECT_EQ(2u, countOccurrences(log, "]: File descriptor closed: "));

	{
		// A null file name suppresses the "opened" entry but not the "closed" one: closes go from
		// 2 to 4 while opens stay at 2.
		FileDescriptor quiet(dup(0), nullptr, 0);
		FdGuard guard(dup(0), nullptr, 0);
	}
	EXPECT_EQ(4u, countOccurrences(fdLog(), "]: File descriptor closed: "));
	EXPECT_EQ(2u, countOccurrences(fdLog(), "File descriptor opened: "));

	{
		StdioGuard guard(fopen("/dev/null", "r"), "Stdio.cpp", 3);
		EXPECT_EQ(1u, countOccurrences(fdLog(), "Stdio.cpp:3 ]: File descriptor opened: "));
	}
	EXPECT_EQ(5u, countOccurrences(fdLog(), "]: File descriptor closed: "));

	{
		EventFd event("Event.cpp", 7, "wake-up");
		EXPECT_NE(std::string::npos, fdLog().find("Event.cpp:7 ]: File descriptor purpose: "
			+ std::to_string(event.writerFd()) + ": wake-up\n"));
	}
}
