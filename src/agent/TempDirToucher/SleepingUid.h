// The real-user-id switch of a temp-dir-toucher that runs as root with
// "--user": while the agent sleeps its real user id is that user's, so that
// the user (whose web server started it) may signal it, since kill() lets a
// sender through whose user id equals the target's real user id. The
// effective user id stays root throughout: this is no drop of privilege.
// Before it works on files the agent sets all its user ids back to root.
//
// Without "--user", or when not running as root, both switches do nothing.
// Single-threaded.
#ifndef _CORVANE_TEMP_DIR_TOUCHER_SLEEPING_UID_H_
#define _CORVANE_TEMP_DIR_TOUCHER_SLEEPING_UID_H_

#include <sys/types.h>

namespace TempDirToucher {

class SleepingUid {
public:
	// `uid` 0 means no switching.
	explicit SleepingUid(uid_t uid);

	// Real user id := the user's; effective stays root. Exits with status 1
	// on failure.
	void enterSleepingState() const;
	// All user ids := root, when the real one is not. Exits with status 1 on
	// failure.
	void enterWorkingState() const;

private:
	uid_t uid;
	bool active;
};

} // namespace TempDirToucher

#endif
