// Bounds on a message head received from a peer, and the error codes with
// which the head parsers refuse a head that breaks them.
//
// llhttp itself bounds nothing, and the header tables abort on over-long
// names and on more names than their cells can hold, so every byte from a
// socket passes these limits before it reaches a table. Constants only.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEAD_LIMITS_H_
#define _CORVANE_SERVER_KIT_HTTP_HEAD_LIMITS_H_

#include <boost/cstdint.hpp>

namespace ServerKit {

// Request (or status) line, header lines and the blank line together. For
// application responses this counts every interim head before the final
// one as well.
const unsigned int MAX_HTTP_HEAD_SIZE = 64 * 1024;
// One header name, far below HeaderTable::MAX_KEY_LENGTH.
const unsigned int MAX_HTTP_HEADER_NAME_SIZE = 8 * 1024;
// One header line's value (before duplicate names are joined).
const unsigned int MAX_HTTP_HEADER_VALUE_SIZE = 32 * 1024;
// Header lines per head, ordinary and secure together: far below what one
// header table can index (HeaderTable::MAX_POPULATION).
const unsigned int MAX_HTTP_HEADER_COUNT = 512;
// A body length beyond this is refused as absurd (no offset type of the
// body handling can represent it).
const boost::uint64_t MAX_HTTP_CONTENT_LENGTH = 0x7FFFFFFFFFFFFFFFull;

// The server kit's codes for heads refused by the rules above, answered as
// 431 and 400. They belong to the server kit's own range (ServerKit/Errors.h).
enum {
	ERR_HEADER_FIELDS_TOO_LARGE = -1021,
	ERR_DUPLICATE_HOST_HEADER   = -1022
};

extern const char HEADER_FIELDS_TOO_LARGE_DESC[];
extern const char DUPLICATE_HOST_HEADER_DESC[];

} // namespace ServerKit

#endif
