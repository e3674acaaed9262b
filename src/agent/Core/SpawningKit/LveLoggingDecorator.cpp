/*
 * Reports the outcome of LVE calls as log lines and gives the pipe watcher one call for entering
 * CageFS. The logging methods only read the state of the shared LibLve or of an LveEnter and
 * decide between error and debug level. enterLveJail() logs nothing and hands its failure back as
 * -1 and a text.
 */
#include "Core/SpawningKit/LveLoggingDecorator.h"

#include <unistd.h>
#include <LoggingKit/Logging.h>

namespace adhoc_lve {

LibLve &
LveLoggingDecorator::lveInitOnce() {
	std::string error;
	LibLve &lve = LveInitSignleton::getInstance(&error);
	if (lve.is_lve_available()) {
		if (lve.is_error()) {
			// The text reaches only the call that created the instance, so a lasting init failure
			// is logged once and not at every spawn.
			if (!error.empty()) {
				P_ERROR("LVE init error: " << error);
			}
		} else {
			P_DEBUG("LVE get instance (or init) success");
		}
	} else {
		P_DEBUG("LVE lib is not available");
	}
	return lve;
}

void
LveLoggingDecorator::logLveEnter(const LveEnter &enter, boost::uint32_t uid,
	boost::uint32_t minUid)
{
	if (enter.lveInstance().is_lve_ready() && enter.is_error()) {
		P_ERROR("LVE enter [pid " << getpid() << ", uid " << uid << ", min_uid "
			<< minUid << "] error: " << enter.error());
	} else if (enter.is_entered()) {
		P_DEBUG("LVE enter [pid " << getpid() << ", uid " << uid << ", min_uid "
			<< minUid << "] success");
	} else {
		P_DEBUG("LVE not in [pid " << getpid() << ", uid " << uid << ", min_uid "
			<< minUid << "]");
	}
}

void
LveLoggingDecorator::lveExitCallback(bool wasEntered, const std::string &errors) {
	if (!wasEntered) {
		return;
	}
	try {
		if (!errors.empty()) {
			P_ERROR("LVE exit [pid " << getpid() << "] error: " << errors);
		} else {
			P_DEBUG("LVE exit [pid " << getpid() << "] success");
		}
	} catch (...) {
		// Called from destructors: a failed log line must not escape.
	}
}

} // namespace adhoc_lve

namespace SpawningKit {

int
enterLveJail(const struct passwd *userInfo, std::string &error) {
	adhoc_lve::LibLve &lve = adhoc_lve::LveInitSignleton::getInstance(&error);
	if (lve.is_error()) {
		// getInstance() fills `error` only during creation; later callers need the text kept in
		// the instance.
		if (error.empty()) {
			error = lve.error();
		}
		return -1;
	}
	if (!lve.is_lve_available()) {
		error = "Cannot enter into cagefs: Lve library isn't available";
		return -1;
	}
	return lve.jail(userInfo, error);
}

} // namespace SpawningKit
