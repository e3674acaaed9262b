// Pre-hashed lower-case names of the headers that the server kit itself
// looks up, so that lookups never hash a name again. Immutable after static
// initialisation; any thread may read them (not during static init).
#ifndef _CORVANE_SERVER_KIT_HTTP_HEADER_NAMES_H_
#define _CORVANE_SERVER_KIT_HTTP_HEADER_NAMES_H_

#include <DataStructures/HashedStaticString.h>

namespace ServerKit {

extern const HashedStaticString HTTP_COOKIE;             // "cookie"
extern const HashedStaticString HTTP_SET_COOKIE;         // "set-cookie"
extern const HashedStaticString HTTP_CONTENT_LENGTH;     // "content-length"
extern const HashedStaticString HTTP_TRANSFER_ENCODING;  // "transfer-encoding"
extern const HashedStaticString HTTP_X_SENDFILE;         // "x-sendfile"
extern const HashedStaticString HTTP_X_ACCEL_REDIRECT;   // "x-accel-redirect"
extern const HashedStaticString HTTP_HOST;               // "host"

} // namespace ServerKit

#endif
