// Logging around the LVE adapter (Lve.h), and the CageFS jail entry that the
// application output pipe watcher uses.
//
// The spawners use it around the fork of each new process: lveInitOnce();
// an LveEnter with the application's uid, the configured minimum uid and
// lveExitCallback; logLveEnter() with the same numbers; the fork; exit() on
// the entry in the parent right after the fork. Any thread.
#ifndef _CORVANE_SPAWNING_KIT_LVE_LOGGING_DECORATOR_H_
#define _CORVANE_SPAWNING_KIT_LVE_LOGGING_DECORATOR_H_

#include <string>
#include <pwd.h>
#include <boost/cstdint.hpp>

#include "Core/SpawningKit/Lve.h"

namespace adhoc_lve {

class LveLoggingDecorator {
public:
	// getInstance() and a log line: "LVE init error: <text>" (error level)
	// when this call saw the creation fail, else at debug level
	// "LVE get instance (or init) success" or "LVE lib is not available".
	static LibLve &lveInitOnce();
	// "LVE enter [pid <p>, uid <u>, min_uid <m>] error: <texts>" (error level)
	// when the library is ready and the entry has error texts; else at debug
	// level "... success" when entered or "LVE not in [pid ...]".
	static void logLveEnter(const LveEnter &enter, boost::uint32_t uid,
		boost::uint32_t minUid);
	// The exit callback for LveEnter: nothing when the LVE was not entered;
	// else "LVE exit [pid <p>] error: <errors>" (error level) or
	// "LVE exit [pid <p>] success" (debug). Never throws.
	static void lveExitCallback(bool wasEntered, const std::string &errors);
};

} // namespace adhoc_lve

namespace SpawningKit {

// Puts the calling process into the CageFS jail of `userInfo`. Returns -1
// with `error` set when the library is in error (its text, unless `error`
// already holds one) or not available ("Cannot enter into cagefs: Lve
// library isn't available"); otherwise the library's jail() result, with
// `error` set when it is negative.
int enterLveJail(const struct passwd *userInfo, std::string &error);

} // namespace SpawningKit

#endif
