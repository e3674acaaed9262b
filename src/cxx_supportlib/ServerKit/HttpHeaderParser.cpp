/*
 * Holds the parser's one non-template function, which returns a fixed version string.
 */
#include <ServerKit/HttpHeaderParser.h>

namespace ServerKit {

const char *
llhttp_version() {
	return "9.2.1";
}

} // namespace ServerKit
