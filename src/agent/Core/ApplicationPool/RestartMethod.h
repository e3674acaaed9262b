// How an administrator asked a group to restart. The group carries the
// method to its restarter thread; every restart behaves the same way.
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
