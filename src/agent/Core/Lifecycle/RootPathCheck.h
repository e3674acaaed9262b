// Start-up warning: a core running as root from an installation that
// non-root users can change is a privilege escalation waiting to happen.
#ifndef _CORVANE_CORE_ROOT_PATH_CHECK_H_
#define _CORVANE_CORE_ROOT_PATH_CHECK_H_

namespace Core {

// Only as effective root; logs a warning, never stops start-up.
void warnIfCorvaneRootVulnerable();

} // namespace Core

#endif
