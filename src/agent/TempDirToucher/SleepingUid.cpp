#include "TempDirToucher/SleepingUid.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "TempDirToucher/Messages.h"
#include "TempDirToucher/Report.h"

namespace TempDirToucher {

SleepingUid::SleepingUid(uid_t _uid)
	: uid(_uid),
	  active(_uid != 0 && geteuid() == 0)
	{ }

void
SleepingUid::enterSleepingState() const {
	if (!active) {
		return;
	}
	// An unchanged (-1) effective id keeps root; the saved id stays root
	// as well, which lets enterWorkingState() return.
	if (setreuid(uid, (uid_t) -1) == -1) {
		int e = errno;
		fail(MSG_CANNOT_SWITCH_FOR_SLEEPING, (int) uid, strerror(e), e);
	}
}

void
SleepingUid::enterWorkingState() const {
	if (!active || getuid() == 0) {
		return;
	}
	// With effective id root, setuid sets the real, effective and saved ids.
	if (setuid(0) == -1) {
		int e = errno;
		fail(MSG_CANNOT_SWITCH_FOR_TOUCHING, 0, strerror(e), e);
	}
}

} // namespace TempDirToucher
