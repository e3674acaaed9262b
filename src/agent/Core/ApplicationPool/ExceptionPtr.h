// ApplicationPool2::ExceptionPtr: how an error travels from the thread that
// caught it to a checkout callback on another thread. The object is never
// modified once shared. See ErrorTransport.h for making and rethrowing one.
#ifndef _CORVANE_APPLICATION_POOL_EXCEPTION_PTR_H_
#define _CORVANE_APPLICATION_POOL_EXCEPTION_PTR_H_

#include <memory>
#include <qel/tracable_exception.h>

namespace ApplicationPool2 {

typedef std::shared_ptr<qel::tracable_exception> ExceptionPtr;

} // namespace ApplicationPool2

#endif
