/*
 * Defines the shared header-name constants; they must stay lower case because they are compared
 * with the lower-cased keys that the head parser stores.
 */
#include <ServerKit/HttpHeaderNames.h>

namespace ServerKit {

const HashedStaticString HTTP_COOKIE("cookie");
const HashedStaticString HTTP_SET_COOKIE("set-cookie");
const HashedStaticString HTTP_CONTENT_LENGTH("content-length");
const HashedStaticString HTTP_TRANSFER_ENCODING("transfer-encoding");
const HashedStaticString HTTP_X_SENDFILE("x-sendfile");
const HashedStaticString HTTP_X_ACCEL_REDIRECT("x-accel-redirect");
const HashedStaticString HTTP_HOST("host");

} // namespace ServerKit
