// The error codes of the server kit and their texts.
//
// Every failure inside the server kit travels as one int: a channel's error,
// a request's parse error, a chunked-decoder event. One number space serves
// them all:
//   > 0            an errno number of the operating system
//   -1000..-1999   the server kit's own codes below
//   <= -2000       llhttp error e, carried as ERR_LLHTTP_BASE - e
//
// Stateless; usable from any thread.
#ifndef _CORVANE_SERVER_KIT_ERRORS_H_
#define _CORVANE_SERVER_KIT_ERRORS_H_

namespace ServerKit {

enum {
	ERR_CHUNK_SIZE_OVERFLOW            = -1000,
	ERR_CHUNK_SIZE_SYNTAX              = -1001,
	ERR_CHUNK_DATA_END                 = -1002,
	ERR_LAST_CHUNK_END                 = -1003,
	ERR_EARLY_END_OF_STREAM            = -1004,
	ERR_HTTP_VERSION_UNSUPPORTED       = -1010,
	ERR_REQUEST_LENGTH_AND_CHUNKED     = -1011,
	ERR_UPGRADE_WITH_BODY              = -1012,
	ERR_UPGRADE_ON_HEAD                = -1013,
	ERR_RESPONSE_LENGTH_AND_CHUNKED    = -1014,
	ERR_SECURE_PASSWORD_MISMATCH       = -1015,
	ERR_SECURE_HEADER_WITHOUT_PASSWORD = -1017,
	ERR_NORMAL_HEADER_IN_SECURE_BLOCK  = -1018,
	ERR_CLIENT_CLOSED_EARLY            = -1020,

	// llhttp error e is reported as ERR_LLHTTP_BASE - e.
	ERR_LLHTTP_BASE                    = -2000
};

// The text of any error code: one of ours, an llhttp error or an errno
// (everything else goes to strerror). Never fails; the text is static and
// must not be freed.
const char *getErrorDesc(int errcode);

// The text of an llhttp error number ("unknown error" for numbers llhttp
// does not define). Our own table, so texts do not change with the llhttp
// version that happens to be linked.
const char *llhttp_get_error_description(int llhttpErrno);

} // namespace ServerKit

#endif
