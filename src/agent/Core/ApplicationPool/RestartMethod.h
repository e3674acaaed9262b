// ApplicationPool2::RestartMethod: how an administrator asked a group to
// restart. The core's API server sets it from the request; the pool and the
// group pass it on unchanged, and every restart behaves the same whatever
// its value.
#ifndef _CORVANE_APPLICATION_POOL_RESTART_METHOD_H_
#define _CORVANE_APPLICATION_POOL_RESTART_METHOD_H_

namespace ApplicationPool2 {

enum RestartMethod {
	RM_DEFAULT,
	RM_BLOCKING,
	RM_ROLLING
};

} // namespace ApplicationPool2

#endif
