/*
 * Tests general helpers: parsing permission strings, escaping for the shell and for XML, naming
 * signals, finding the temporary directory and host name, and printing exceptions. The parsing and
 * escaping tests are tables of inputs with exact results or messages. Two tests touch state of the
 * whole process: one changes TMPDIR and puts it back, the other uses child processes for calls
 * that end the program.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <Exceptions.h>
#include <Utils.h>
#include <qel/interruption.h>

namespace {

TEST(UtilsTest, ParseModeString) {
	struct Case { const char *mode; mode_t expected; };
	// Each clause adds its bits with OR, so repeats change nothing and empty clauses are skipped.
	// In the second row u=rwxs gives 04700, g=s adds 02000 and +t adds 01000, which makes 07700.
	const Case cases[] = {
		{ "u=rwx,g=rx,o=rx", 0755 },
		{ "u=rwxs,g=s,+t", 07700 },
		{ "", 0 },
		{ ",", 0 },
		{ ",,u=r,", 0400 },
		{ "u=", 0 },
		{ "o=w,o=w,g=w", 022 },
		{ "+tt", 01000 },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, parseModeString(c.mode)) << c.mode;
	}
}

TEST(UtilsTest, ParseModeStringErrors) {
	struct Case { const char *mode, *message; };
	// The message quotes only the clause that failed, not the whole string, and spaces are not
	// trimmed. After "+" each character must be a permission, which is why "+=t" complains about
	// "=".
	const Case cases[] = {
		{ "a=rwx", "Invalid owner 'a' in mode clause specification 'a=rwx'" },
		{ "u+x", "Invalid mode clause specification 'u+x'" },
		{ "u", "Invalid mode clause specification 'u'" },
		{ "+", "Invalid mode clause specification '+'" },
		{ "o=s", "Invalid permission 's' in mode clause specification 'o=s'" },
		{ "+=t", "Invalid permission '=' in mode clause specification '+=t'" },
		{ "u=rw,g=r x", "Invalid permission ' ' in mode clause specification 'g=r x'" },
		{ " u=r", "Invalid mode clause specification ' u=r'" },
	};
	for (const Case &c : cases) {
		try {
			parseModeString(c.mode);
			ADD_FAILURE() << c.mode;
		} catch (const InvalidModeStringException &e) {
			EXPECT_STREQ(c.message, e.what());
		}
	}
}

TEST(UtilsTest, EscapeShell) {
	struct Case { std::string input, expected; };
	// An empty argument needs quotes or it would vanish from the command line. A newline is quoted
	// because the shell removes a backslash followed by a newline. Bytes outside ASCII are escaped
	// one at a time.
	const Case cases[] = {
		{ "", "''" },
		{ "a b", "a\\ b" },
		{ "/usr/bin/env", "/usr/bin/env" },
		{ "it's", "it\\'s" },
		{ "a\nb", "a'\n'b" },
		{ "user@host:1,2_3-4.5", "user@host:1,2_3-4.5" },
		{ "$HOME*\"", "\\$HOME\\*\\\"" },
		{ "\xc3\xa9", "\\\xc3\\\xa9" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, escapeShell(c.input)) << c.input;
	}
}

TEST(UtilsTest, EscapeForXml) {
	struct Case { std::string input, expected; };
	// The characters between "Z" and "a" in ASCII pass unchanged, just as letters do. Others
	// become decimal references by byte value, read as unsigned: 0xe9 gives 233, not -23.
	const Case cases[] = {
		{ "a<b", "a&#60;b" },
		{ "x^y", "x^y" },
		{ "[\\]_`", "[\\]_`" },
		{ "&\n\xe9", "&#38;&#10;&#233;" },
		{ "/ .:+-09AZaz", "/ .:+-09AZaz" },
		{ "{|}~\"'", "&#123;&#124;&#125;&#126;&#34;&#39;" },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.expected, escapeForXml(c.input)) << c.input;
	}
}

TEST(UtilsTest, SignalNames) {
	EXPECT_EQ("SIGHUP", getSignalName(1));
	EXPECT_EQ("SIGALRM", getSignalName(14));
	EXPECT_EQ("SIGTERM", getSignalName(15));
	EXPECT_EQ("SIGKILL", getSignalName(9));
	// A number without a known name comes back as decimal text.
	EXPECT_EQ("16", getSignalName(16));
	EXPECT_EQ("0", getSignalName(0));
	EXPECT_EQ("-1", getSignalName(-1));
}

TEST(UtilsTest, SystemTempDirAndHostName) {
	const char *saved = getenv("TMPDIR");
	// The value is copied first, because the pointer from getenv() may not survive the setenv()
	// calls below. An empty TMPDIR is treated like an unset one.
	std::string savedValue = saved ? saved : "";
	setenv("TMPDIR", "", 1);
	EXPECT_STREQ("/tmp", getSystemTempDir());
	setenv("TMPDIR", "/somewhere", 1);
	EXPECT_STREQ("/somewhere", getSystemTempDir());
	unsetenv("TMPDIR");
	EXPECT_STREQ("/tmp", getSystemTempDir());
	if (saved != nullptr) {
		setenv("TMPDIR", savedValue.c_str(), 1);
	}

	char expected[256];
	ASSERT_EQ(0, gethostname(expected, sizeof(expected)));
	EXPECT_EQ(std::string(expected), getHostName());
}

} // namespace

namespace {

void
throwFamilyException() {
	throw RuntimeException("something broke");
}

TEST(UtilsTest, RunAndPrintExceptions) {
	EXPECT_DEATH(runAndPrintExceptions(throwFamilyException),
		"Exception: something broke");
	// With false the function returns after printing, so exit(3) is reached; the code 3 proves it.
	EXPECT_EXIT({
		runAndPrintExceptions(throwFamilyException, false);
		exit(3);
	}, testing::ExitedWithCode(3), "Exception: something broke");

	int calls = 0;
	runAndPrintExceptions([&calls]() { calls++; });
	EXPECT_EQ(1, calls);
	// An interruption and a plain std::runtime_error are not handled here: both reach the caller.
	EXPECT_THROW(runAndPrintExceptions([]() { throw qel::thread_interrupted(); }),
		qel::thread_interrupted);
	EXPECT_THROW(runAndPrintExceptions([]() { throw std::runtime_error("x"); }),
		std::runtime_error);
}

} // namespace
