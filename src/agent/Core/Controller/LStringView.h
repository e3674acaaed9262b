// The text of a contiguous (at most one part) LString as a view, for the
// header values that the controller has made contiguous in a request's
// pool. Any thread; the view lives as long as the string's part.
#ifndef _CORVANE_CORE_CONTROLLER_LSTRING_VIEW_H_
#define _CORVANE_CORE_CONTROLLER_LSTRING_VIEW_H_

#include <DataStructures/LString.h>
#include <StaticString.h>

namespace Core {

// REQUIRES: `str` has at most one part.
inline StaticString
lstrView(const LString *str) {
	return StaticString(str->head->data, str->size);
}

} // namespace Core

#endif
