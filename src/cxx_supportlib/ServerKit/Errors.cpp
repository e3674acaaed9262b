/*
 * Turns an error code of the server kit into readable text. The code is first matched against the
 * kit's own numbers. What is left is split by range: codes from the llhttp base downwards are
 * converted back to an llhttp number and looked up in a fixed table, and the others go to
 * strerror. Compile-time checks tie the table's order to the llhttp header the program is built
 * with.
 */
#include <ServerKit/Errors.h>
#include <ServerKit/HttpHeadLimits.h>
#include <cstring>
#include <llhttp.h>

// The table below is indexed by llhttp's error numbers; make sure the linked
// llhttp numbers them the same way.
static_assert(HPE_OK == 0 && HPE_INVALID_VERSION == 9 && HPE_USER == 24, "llhttp errno layout");
// The last index of the table: its 36 texts cover 0 to 35. A text added at the end needs a check
// for its own number.
static_assert(HPE_CB_CHUNK_EXTENSION_VALUE_COMPLETE == 35, "llhttp errno layout");

namespace ServerKit {

const char *
getErrorDesc(int errcode) {
	switch (errcode) {
	case ERR_CHUNK_SIZE_OVERFLOW:
		return "Chunked encoding size too large";
	case ERR_CHUNK_SIZE_SYNTAX:
		return "Chunked encoding size string parse error";
	case ERR_CHUNK_DATA_END:
		return "Chunked encoding footer parse error";
	case ERR_LAST_CHUNK_END:
		return "Chunked encoding final chunk parse error";
	case ERR_EARLY_END_OF_STREAM:
		return "Unexpected end-of-stream";
	case ERR_HTTP_VERSION_UNSUPPORTED:
		return "HTTP Version Not Supported";
	case ERR_REQUEST_LENGTH_AND_CHUNKED:
		return "Bad request (request may not contain both Content-Length and Transfer-Encoding)";
	case ERR_UPGRADE_WITH_BODY:
		return "Bad request (Connection upgrading is only allowed for requests without request body)";
	case ERR_UPGRADE_ON_HEAD:
		return "Bad request (Connection upgrading is not allowed for HEAD requests)";
	case ERR_RESPONSE_LENGTH_AND_CHUNKED:
		return "Response may not contain both Content-Length and Transfer-Encoding";
	case ERR_SECURE_PASSWORD_MISMATCH:
		return "Security password mismatch";
	case ERR_SECURE_HEADER_WITHOUT_PASSWORD:
		return "A secure header was provided, but no security password was provided";
	case ERR_NORMAL_HEADER_IN_SECURE_BLOCK:
		return "A normal header was encountered after the security password header";
	case ERR_CLIENT_CLOSED_EARLY:
		return "The client connection is closed before the request is done processing";
	// This code and the next are not in the enum of Errors.h. Their numbers must differ from the
	// other cases here, or the switch does not compile.
	case ERR_HEADER_FIELDS_TOO_LARGE:
		return HEADER_FIELDS_TOO_LARGE_DESC;
	case ERR_DUPLICATE_HOST_HEADER:
		return DUPLICATE_HOST_HEADER_DESC;
	default:
		// The kit's own codes must stay above the base, or one without a case would be taken for
		// an llhttp number. Example: -2009 gives 2009 - 2000 = 9, "invalid HTTP version"; the base
		// itself gives 0, "success".
		if (errcode <= ERR_LLHTTP_BASE) {
			// Negated in long long: -INT_MIN does not fit an int.
			return llhttp_get_error_description((int) (-(long long) errcode + ERR_LLHTTP_BASE));
		}
		// Also reached by 0 and by negative numbers above the base that have no case, such as
		// -1016.
		return strerror(errcode);
	}
}

const char *
llhttp_get_error_description(int llhttpErrno) {
	static const char * const TEXTS[] = {
		"success",
		"encountered unexpected internal state",
		"strict mode assertion failed",
		"LF character expected",
		"unexpected content-length header",
		"data received after completed connection: close message",
		"invalid HTTP method",
		"invalid URL",
		"invalid constant string",
		"invalid HTTP version",
		"invalid character in header",
		"invalid character in content-length header",
		"invalid character in chunk size header",
		"invalid HTTP status code",
		"stream ended at an unexpected time",
		"request has invalid transfer-encoding",
		"the on_message_begin callback failed",
		"the on_headers_complete callback failed",
		"the on_message_complete callback failed",
		"the on_chunk_header callback failed",
		"the on_chunk_complete callback failed",
		"parser is paused",
		"Pause on CONNECT/Upgrade",
		"Pause on Http2 CONNECT/Upgrade",
		"User callback error",
		"CR character expected",
		"the on_url_complete callback failed",
		"the on_status_complete callback failed",
		"the on_header_field_complete callback failed",
		"the on_header_value_complete callback failed",
		"unexpected space character",
		"the on_reset callback failed",
		"the on_method_complete callback failed",
		"the on_version_complete callback failed",
		"the on_chunk_extension_name_complete callback failed",
		"the on_chunk_extension_value_complete callback failed"
	};
	// The limit is computed from the table, so adding a text widens it; 36 and negative numbers
	// get the fallback.
	if (llhttpErrno >= 0 && llhttpErrno < (int) (sizeof(TEXTS) / sizeof(TEXTS[0]))) {
		return TEXTS[llhttpErrno];
	}
	return "unknown error";
}

} // namespace ServerKit
