/*
 * Exercises the logging code from prefix formatting to the bug report that ends the process. The
 * formatting tests feed fixed values into a string stream and compare the text, while the macro
 * tests look at what reached descriptor 2, through StderrCapture or a death test.
 * LoggingKit::context has to be null when the default behaviour is checked, so a test that
 * installs one has to clear it again.
 */
#include <gtest/gtest.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/FastStringStream.h>
#include <csignal>
#include <cstring>
#include <sstream>
#include <unistd.h>
#include "StderrCapture.h"

using namespace LoggingKit;

namespace {

// struct tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4. Fields
// not set here, such as the weekday, stay zero.
struct tm
makeTime(int year, int month, int day, int hour, int minute, int second) {
	struct tm result;
	memset(&result, 0, sizeof(result));
	result.tm_year = year - 1900;
	result.tm_mon = month - 1;
	result.tm_mday = day;
	result.tm_hour = hour;
	result.tm_min = minute;
	result.tm_sec = second;
	return result;
}

std::string
shorten(const char *path) {
	std::ostringstream stream;
	appendShortenedSourcePath(stream, path);
	return stream.str();
}

} // namespace


// The fraction is cut to four digits, not rounded: 42137 microseconds print as 0421, 50 as 0000
// and 999999 as 9999. The thread id is in base 36, so 35 is z, 36 is 10 and 1296, which is 36
// times 36, is 100.
TEST(LoggingTest, PrefixFormat) {
	struct Case {
		Level level;
		unsigned long long usec;
		boost::uint64_t threadId;
		const char *file;
		const char *expected;
	} cases[] = {
		{ NOTICE, 42137, 5, "src/agent/Core/Controller/ForwardResponse.cpp",
		  "[ N 2024-05-01 09:05:03.0421 1234/T5 age/Cor/Con/ForwardResponse.cpp:100 ]: " },
		{ CRIT, 123456, 1, "x.cpp", "[ C 2024-05-01 09:05:03.1234 1234/T1 x.cpp:100 ]: " },
		{ ERROR, 999999, 35, "x.cpp", "[ E 2024-05-01 09:05:03.9999 1234/Tz x.cpp:100 ]: " },
		{ WARN, 50, 36, "x.cpp", "[ W 2024-05-01 09:05:03.0000 1234/T10 x.cpp:100 ]: " },
		{ INFO, 0, 1296, "x.cpp", "[ I 2024-05-01 09:05:03.0000 1234/T100 x.cpp:100 ]: " },
		{ DEBUG, 0, 0, "x.cpp", "[ D 2024-05-01 09:05:03.0000 1234/T0 x.cpp:100 ]: " },
		{ DEBUG2, 0, 0, "x.cpp", "[ D2 2024-05-01 09:05:03.0000 1234/T0 x.cpp:100 ]: " },
		{ DEBUG3, 0, 18446744073709551615ull, "x.cpp",
		  "[ D3 2024-05-01 09:05:03.0000 1234/T3w5e11264sgsf x.cpp:100 ]: " },
	};
	struct tm time = makeTime(2024, 5, 1, 9, 5, 3);
	for (const Case &c : cases) {
		std::ostringstream stream;
		formatLogPrefix(stream, c.level, time, c.usec, 1234, c.threadId, c.file, 100);
		EXPECT_EQ(c.expected, stream.str()) << "level " << (int) c.level;
	}
}

// Each remaining directory is cut to three characters while the file name stays whole. A backslash
// separates directories just as a slash does.
TEST(LoggingTest, SourcePathShortening) {
	EXPECT_EQ("age/Cor/Con/ForwardResponse.cpp", shorten("src/agent/Core/Controller/ForwardResponse.cpp"));
	EXPECT_EQ("Log/Implementation.cpp", shorten("src/cxx_supportlib/LoggingKit/Implementation.cpp"));
	EXPECT_EQ("Ser/Channel.h", shorten("src/cxx_supportlib/ServerKit/Channel.h"));
	EXPECT_EQ("/usr/inc/stdio.h", shorten("/usr/include/stdio.h"));
	EXPECT_EQ("ab/x.h", shorten("ab/x.h"));
	EXPECT_EQ("Foo.cpp", shorten("Foo.cpp"));
	EXPECT_EQ("", shorten(""));
	EXPECT_EQ("a\\bcd\\x.cpp", shorten("a\\bcdef\\x.cpp"));
	// Only a leading "src/" is dropped, and "cxx_supportlib/" only after it.
	EXPECT_EQ("cxx/Log/x.h", shorten("cxx_supportlib/LoggingKit/x.h"));
	EXPECT_EQ("lib/src/x.h", shorten("lib/src/x.h"));
}

// The index into names is the numeric level, so the array has to follow the enum's order. Parsing
// is exact: capitals, a trailing space, a leading zero or an out-of-range number give
// UNKNOWN_LEVEL.
TEST(LoggingTest, ParseLevelAndLevelToString) {
	const char *names[] = { "crit", "error", "warn", "notice", "info", "debug", "debug2", "debug3" };
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ((Level) i, parseLevel(names[i]));
		EXPECT_EQ((Level) i, parseLevel(std::string(1, '0' + i)));
		EXPECT_EQ(names[i], levelToString((Level) i).toString());
	}
	const char *unknown[] = { "INFO", "", "8", "-1", "info ", "03", "debug4" };
	for (const char *text : unknown) {
		EXPECT_EQ(UNKNOWN_LEVEL, parseLevel(text)) << text;
	}
	EXPECT_EQ("unknown", levelToString(UNKNOWN_LEVEL).toString());
	EXPECT_EQ("unknown", levelToString((Level) 8).toString());
	EXPECT_EQ("unknown", levelToString((Level) -1).toString());
}

TEST(LoggingTest, WithoutContextNoticeAndMoreSevereGoToStderr) {
	ASSERT_EQ(nullptr, LoggingKit::context);
	EXPECT_EQ(NOTICE, getLevel());

	int evaluated = 0;
	std::string output;
	{
		StderrCapture capture;
		P_CRIT("crit line");
		P_NOTICE("notice line " << 42);
		P_INFO("info line" << (evaluated++));
		P_DEBUG("debug line" << (evaluated++));
		P_LOG_FILE_DESCRIPTOR_OPEN(7);
		output = capture.read();
	}
	EXPECT_EQ(0, evaluated) << "arguments of dropped statements are not evaluated";
	EXPECT_NE(std::string::npos, output.find(" ]: crit line\n"));
	EXPECT_NE(std::string::npos, output.find(" ]: notice line 42\n"));
	EXPECT_EQ(std::string::npos, output.find("info line"));
	EXPECT_EQ(std::string::npos, output.find("File descriptor"));

	// The line of this very file, with this process's pid and the path
	// as it is in the source tree.
	std::string expectedPrefix = "[ N ";
	EXPECT_EQ(0u, output.find("[ C "));
	EXPECT_NE(std::string::npos, output.find(expectedPrefix));
	EXPECT_NE(std::string::npos, output.find(" " + std::to_string(getpid()) + "/T"));
	EXPECT_NE(std::string::npos, output.find(" tes/cxx/Log/LoggingTest.cpp:"));
}

TEST(LoggingTest, WriteExactWritesEverythingThroughPipes) {
	int fds[2];
	ASSERT_EQ(0, pipe(fds));
	std::string data(100000, 'x');
	// Larger than the pipe buffer: reading concurrently forces short writes.
	std::string received;
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		writeExactWithoutQEL(fds[1], data.data(), data.size());
		_exit(0);
	}
	// The parent must drop its own copy of the write end, or read() would never report end of file
	// and the loop below would hang once the child is done.
	close(fds[1]);
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
		received.append(buf, n);
	}
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	EXPECT_EQ(data, received);
}

namespace {

// Runs as a SIGABRT handler, so it prints with write() and leaves with _exit(), both of which are
// allowed there. Exit code 3 sets this path apart from a plain abort.
void
printLastAssertionFailureAndExit(int) {
	const char *expression = LoggingKit::lastAssertionFailure.expression;
	write(STDERR_FILENO, "recorded: ", 10);
	write(STDERR_FILENO, expression, strlen(expression));
	_exit(3);
}

} // namespace

TEST(LoggingDeathTest, BugReportLogsAndAborts) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(P_BUG("broken invariant " << 42), "\\[ C .*\\]: \\[BUG\\] broken invariant 42\n");
	// The handler is installed inside the statement and so only in the child. Its output after the
	// log line shows that the message was already recorded when the abort signal arrived.
	EXPECT_EXIT({
		signal(SIGABRT, printLastAssertionFailureAndExit);
		P_BUG("the message");
	}, testing::ExitedWithCode(3), "\\[BUG\\] the message\nrecorded: the message$");
}
