// Finding one cookie in the value of a Cookie header without copying it
// first, even when the value is spread over several received buffers.
//
// Stateless; used on the event-loop thread that owns the header value.
#ifndef _CORVANE_SERVER_KIT_COOKIE_UTILS_H_
#define _CORVANE_SERVER_KIT_COOKIE_UTILS_H_

#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>

namespace ServerKit {

// The value of the cookie called `name` (case-sensitive, leading spaces and
// ";" before a name ignored, trailing spaces kept) in a Cookie value such as
// "a=1; b=2": a new string in the pool whose parts refer to the bytes of
// `value` (no copy, no block references: valid as long as `value` is).
// Empty when the cookie has an empty value; NULL when there is no such
// cookie.
LString *findCookie(cvn_pool_t *pool, const LString *value, const LString *name);

} // namespace ServerKit

#endif
