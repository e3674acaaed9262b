/*
 * Pins the text that getErrorDesc returns for each kind of code: the server kit's own errors,
 * llhttp errors shifted to -2000 and below, and whatever is left, which goes to strerror. The
 * llhttp description table is also called directly, at both of its ends.
 */
#include <gtest/gtest.h>
#include <ServerKit/Errors.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

using namespace ServerKit;

TEST(ServerKitErrorsTest, DescribesEveryRange) {
	struct Case { int code; const char *text; };
	// An llhttp code is -2000 minus the value given, so -2035 is code 35, the last with a text of
	// its own, and -2036 is the first unknown one. INT_MIN still fits an int after the
	// subtraction: -2000 + 2147483648 = 2147481648.
	const Case cases[] = {
		{ ERR_CHUNK_SIZE_OVERFLOW, "Chunked encoding size too large" },
		{ ERR_CHUNK_SIZE_SYNTAX, "Chunked encoding size string parse error" },
		{ ERR_CHUNK_DATA_END, "Chunked encoding footer parse error" },
		{ ERR_LAST_CHUNK_END, "Chunked encoding final chunk parse error" },
		{ ERR_EARLY_END_OF_STREAM, "Unexpected end-of-stream" },
		{ ERR_HTTP_VERSION_UNSUPPORTED, "HTTP Version Not Supported" },
		{ ERR_REQUEST_LENGTH_AND_CHUNKED,
		  "Bad request (request may not contain both Content-Length and Transfer-Encoding)" },
		{ ERR_UPGRADE_WITH_BODY,
		  "Bad request (Connection upgrading is only allowed for requests without request body)" },
		{ ERR_UPGRADE_ON_HEAD, "Bad request (Connection upgrading is not allowed for HEAD requests)" },
		{ ERR_RESPONSE_LENGTH_AND_CHUNKED,
		  "Response may not contain both Content-Length and Transfer-Encoding" },
		{ ERR_SECURE_PASSWORD_MISMATCH, "Security password mismatch" },
		{ ERR_SECURE_HEADER_WITHOUT_PASSWORD,
		  "A secure header was provided, but no security password was provided" },
		{ ERR_NORMAL_HEADER_IN_SECURE_BLOCK,
		  "A normal header was encountered after the security password header" },
		{ -1020, "The client connection is closed before the request is done processing" },
		{ -1021, "Request header fields too large" },
		{ -1022, "Bad request (request may not contain more than one Host header)" },
		// llhttp range: ERR_LLHTTP_BASE - e.
		{ -2000, "success" },
		{ -2001, "encountered unexpected internal state" },
		{ -2009, "invalid HTTP version" },
		{ -2022, "Pause on CONNECT/Upgrade" },
		{ -2024, "User callback error" },
		{ -2035, "the on_chunk_extension_value_complete callback failed" },
		{ -2036, "unknown error" },
		{ -100000, "unknown error" },
		{ INT_MIN, "unknown error" },
	};
	for (const Case &c : cases) {
		EXPECT_STREQ(c.text, getErrorDesc(c.code)) << "code " << c.code;
	}
}

TEST(ServerKitErrorsTest, EverythingElseIsTheCLibrarysText) {
	// The gaps in our own range and the rest of -1000..-1999 are not ours.
	for (int code : { EPIPE, ECONNRESET, 0, -1005, -1009, -1016, -1019, -1999, -1 }) {
		// Copied before getErrorDesc runs, because strerror may reuse its buffer on the next call;
		// two pointers to that one buffer would compare equal whatever the code.
		std::string expected = strerror(code);
		EXPECT_EQ(expected, getErrorDesc(code)) << "code " << code;
	}
}

TEST(ServerKitErrorsTest, LlhttpTableBounds) {
	EXPECT_STREQ("success", llhttp_get_error_description(0));
	EXPECT_STREQ("the on_chunk_extension_value_complete callback failed",
		llhttp_get_error_description(35));
	// 36 is one past the last entry and -1 one before the first: both must get the fallback text
	// and not index outside the table.
	EXPECT_STREQ("unknown error", llhttp_get_error_description(36));
	EXPECT_STREQ("unknown error", llhttp_get_error_description(-1));
}
