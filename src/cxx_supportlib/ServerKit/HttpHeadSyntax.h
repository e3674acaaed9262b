// Syntax rules of message heads that llhttp 8 does not enforce, and the
// constant-time comparison of the secure-mode password.
//
// Stateless functions (the line check carries one byte between calls in
// the caller's parser state); used on the event-loop thread of the message.
#ifndef _CORVANE_SERVER_KIT_HTTP_HEAD_SYNTAX_H_
#define _CORVANE_SERVER_KIT_HTTP_HEAD_SYNTAX_H_

#include <cstddef>
#include <StaticString.h>
#include <DataStructures/LString.h>
#include <MemoryKit/palloc.h>

namespace ServerKit {

// Checks bytes of a head for what llhttp lets through: a CR not followed
// by LF, a folded line (LF then space or tab) and an empty header name (LF
// then ":"). `lastByte` is the head's byte before `data` (0 at the start of
// a head) and is updated, so a head may be checked in pieces. Returns 0, or
// the error code (in the llhttp range of ServerKit/Errors.h) with the
// offending byte's offset in `errorOffset`.
int checkHttpHeadLines(const char *data, size_t size, char &lastByte, size_t &errorOffset);

// Whether every byte is a token character (RFC 9110 tchar): header names
// may hold no spaces, separators or control bytes.
bool isHttpToken(const char *data, size_t size);

// Whether `value` equals `secret`, in a time that does not depend on where
// they differ (only on their lengths). The pool holds a contiguous copy
// when `value` has several parts.
bool constantTimeEquals(const LString *value, const StaticString &secret, cvn_pool_t *pool);

} // namespace ServerKit

#endif
