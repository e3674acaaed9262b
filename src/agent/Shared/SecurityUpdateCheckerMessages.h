// The texts with which the security update checker reports a failed
// transfer or an HTTP status, and the wait between two checks: pure
// functions of their arguments, so that each table can be tested alone.
// Any thread.
#ifndef _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_MESSAGES_H_
#define _CORVANE_AGENT_SHARED_SECURITY_UPDATE_CHECKER_MESSAGES_H_

#include <string>
#include <boost/cstdint.hpp>
#include <curl/curl.h>

namespace SecurityUpdateCheckerMessages {

// What a failed libcurl transfer is reported as: `curlText` (the library's
// text for `code`) followed by a suffix chosen by the code. `proxy` is the
// proxy address without credentials, empty when no proxy is set.
std::string curlFailure(CURLcode code, const std::string &curlText,
	const std::string &url, const std::string &proxy,
	const std::string &clientCertPath);

// What a response status other than 200 is reported as.
std::string httpFailure(long status, const std::string &url);

// "error in server response (<reason>). If this error persists, check your
// connection security and try upgrading Corvane"
std::string responseFailure(const std::string &reason);

// A proxy address with the user name and password (everything up to the
// last "@" after the scheme) removed.
std::string withoutCredentials(const std::string &proxyAddress);

// Seconds until the next check: backoffMinutes * 60 + interval, computed
// without overflow and then held between 43200 and 604800.
boost::uint64_t nextCheckWaitSeconds(boost::int64_t backoffMinutes, unsigned int interval);

} // namespace SecurityUpdateCheckerMessages

#endif
