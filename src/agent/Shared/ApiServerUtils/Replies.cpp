/*
 * Defines the shared reply header texts; the included extern declarations give these constants
 * external linkage.
 */
#include "Shared/ApiServerUtils/Replies.h"

namespace ApiServerUtils {

const char CACHE_CONTROL_NO_CACHE[] = "no-cache, no-store, must-revalidate";
const char JSON_CONTENT_TYPE[] = "application/json";
const char BASIC_AUTH_CHALLENGE[] = "Basic realm=\"api\"";

} // namespace ApiServerUtils
