// Carrying an exception across threads with its type: copyException makes a
// shareable heap copy of a caught exception, rethrowException throws a copy
// of it again in the waiting thread. The types that keep their type and
// message are the system's own exception family, the spawn error, the
// pool's GetAbortedException and RequestQueueFullException, and the thread
// interruption (plus, when rethrowing, the thread library's own errors); a
// derived type is always tested before its base. Any other type becomes a
// plain qel::tracable_exception: its backtrace survives, its message does
// not (what() is "qel::tracable_exception").
//
// Stateless; any thread, with or without the pool lock. Copies are
// read-only and may be shared by callbacks on several threads.
#ifndef _CORVANE_APPLICATION_POOL_ERROR_TRANSPORT_H_
#define _CORVANE_APPLICATION_POOL_ERROR_TRANSPORT_H_

#include <Core/ApplicationPool/ExceptionPtr.h>
#include <MemoryKit/palloc.h>
#include <StaticString.h>

namespace ApplicationPool2 {

ExceptionPtr copyException(const qel::tracable_exception &e);

[[noreturn]] void rethrowException(const ExceptionPtr &e);

// Copies the text of `str` into `pool` and points `str` at the copy.
void recreateString(cvn_pool_t *pool, StaticString &str);

} // namespace ApplicationPool2

#endif
