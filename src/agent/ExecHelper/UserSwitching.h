// Becoming another user before exec-helper runs its program: that user's
// uid, primary group, supplementary groups and environment basics (USER,
// LOGNAME, SHELL, HOME). Single-threaded; run once, as root.
#ifndef _CORVANE_EXEC_HELPER_USER_SWITCHING_H_
#define _CORVANE_EXEC_HELPER_USER_SWITCHING_H_

namespace ExecHelper {

// `user` is a user name, or a uid written as a number when no user has that
// name (a warning is printed then). Prints the error and exits with status 1
// when the user cannot be found or a step fails.
void switchToUser(const char *user);

} // namespace ExecHelper

#endif
