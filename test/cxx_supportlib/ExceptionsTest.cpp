/*
 * Checks the exception classes and the C error record that is filled from them. Expected texts are
 * put together from a brief message and the system's own wording for an errno. The record passes
 * between languages: C++ fills it with hc_error_set, and the extern "C" helpers inspect and
 * destroy it from C, so both sides must agree on its layout and on how its message is freed.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <Exceptions.h>

extern "C" {
	int c_hc_error_is_empty(void);
	int c_hc_error_destroy_frees(HC_Error *error, int expectedErrno);
	int c_hc_error_destroy_keeps_static(void);
	int c_hc_error_message_equals(const HC_Error *error, const char *text);
}

namespace {

// Asks strerror at run time, so the comparison holds whatever wording the C library uses. ENOENT
// on Linux gives "No such file or directory (errno=2)".
std::string
systemText(int code) {
	return std::string(strerror(code)) + " (errno=" + std::to_string(code) + ")";
}

} // namespace

TEST(ExceptionsTest, SystemExceptionMessages) {
	SystemException e("Cannot open foo", ENOENT);
	EXPECT_EQ("Cannot open foo: " + systemText(ENOENT), e.what());
	EXPECT_EQ("Cannot open foo", e.brief());
	EXPECT_EQ(systemText(ENOENT), e.sys());
	EXPECT_EQ(ENOENT, e.code());

	// Replacing the brief part has to rebuild what() while the system text and the code stay.
	e.setBriefMessage("Cannot read foo");
	EXPECT_EQ("Cannot read foo: " + systemText(ENOENT), e.what());
	EXPECT_EQ(ENOENT, e.code());

	FileSystemException fe("Cannot stat", EACCES, "/some/file");
	EXPECT_EQ("/some/file", fe.filename());
	EXPECT_EQ("Cannot stat: " + systemText(EACCES), fe.what());
}

TEST(ExceptionsTest, MessageClassesAndHierarchy) {
	EXPECT_STREQ("eof", EOFException("eof").what());
	EXPECT_STREQ("bad mode", InvalidModeStringException("bad mode").what());
	EXPECT_STREQ("no user", NonExistentUserException("no user").what());
	try {
		throw NonExistentGroupException("no group");
	} catch (const SecurityException &e) {
		EXPECT_STREQ("no group", e.what());
	}
	try {
		throw FileNotFoundException("gone");
	} catch (const qel::tracable_exception &e) {
		EXPECT_STREQ("gone", e.what());
	}
}

TEST(ExceptionsTest, RequestQueueFull) {
	RequestQueueFullException e(0);
	EXPECT_STREQ("Request queue full (configured max. size: 0)", e.what());
	EXPECT_EQ("     (empty)", e.backtrace());
	GetAbortedException &base = e;
	EXPECT_STREQ("Request queue full (configured max. size: 0)", base.what());
	// The largest 32-bit unsigned value would print as -1 if it were formatted as signed.
	EXPECT_STREQ("Request queue full (configured max. size: 4294967295)",
		RequestQueueFullException(4294967295u).what());
}

TEST(ExceptionsTest, CopiesKeepTexts) {
	SystemException e("brief", EPIPE);
	SystemException copy(e);
	EXPECT_STREQ(e.what(), copy.what());
	EXPECT_EQ(e.backtrace(), copy.backtrace());
	EXPECT_EQ(EPIPE, copy.code());
}

TEST(HcErrorTest, SetRecordsMessageAndErrnoAndCDestroysIt) {
	EXPECT_TRUE(c_hc_error_is_empty());

	HC_Error error;
	hc_error_init(&error);
	hc_error_set(ArgumentException("first"), &error);
	EXPECT_EQ(-1, error.errnoCode);
	// The second message replaces the first (which must be freed: asan).
	hc_error_set(TimeRetrievalException("clock", EINVAL), &error);
	EXPECT_TRUE(c_hc_error_message_equals(&error, ("clock: " + systemText(EINVAL)).c_str()));
	EXPECT_EQ(EINVAL, error.errnoCode);
	EXPECT_TRUE(c_hc_error_destroy_frees(&error, EINVAL));

	// The record is filled again after a destroy without a new init, so destroying must leave it
	// reusable. The errno then goes from EACCES back to -1, because a runtime_error carries no
	// code and the old one must not linger.
	hc_error_set(FileSystemException("fs", EACCES, "/x"), &error);
	EXPECT_EQ(EACCES, error.errnoCode);
	hc_error_set(std::runtime_error("plain"), &error);
	EXPECT_EQ(-1, error.errnoCode);
	EXPECT_TRUE(c_hc_error_message_equals(&error, "plain"));
	EXPECT_TRUE(c_hc_error_destroy_frees(&error, -1));

	hc_error_set(std::runtime_error("ignored"), nullptr);
	EXPECT_TRUE(c_hc_error_destroy_keeps_static());
}
