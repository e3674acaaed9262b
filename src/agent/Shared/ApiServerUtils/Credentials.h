// The credentials of administrative API requests: HTTP Basic credentials
// read from the request, the comparison of an account password, and the
// shortened form of an application API key for log lines. Stateless; any
// thread (parseBasicAuthHeader only on the request's loop thread).
#ifndef _CORVANE_AGENT_API_SERVER_UTILS_CREDENTIALS_H_
#define _CORVANE_AGENT_API_SERVER_UTILS_CREDENTIALS_H_

#include <string>
#include <StaticString.h>
#include <ServerKit/HttpRequest.h>

namespace ApiServerUtils {

// Reads "Authorization: Basic <base64 of user:password>" (the scheme word is
// case-sensitive, followed by one space). The user name is the decoded text
// before the first colon, the password all after it; both may be empty.
// False, leaving the outputs alone, when the header is absent, has another
// scheme, or its Base64 text cannot be decoded (such credentials count as
// none), or when the decoded text holds no colon. May make the header's
// value contiguous in the request's pool.
bool parseBasicAuthHeader(ServerKit::BaseHttpRequest *req, std::string &username,
	std::string &password);

// Whether `given` is the account password `expected`: compared as SHA-256
// digests in constant time, so that neither where they differ nor the
// password's length shows in the time taken. An empty `expected` (an account
// without a password) never matches.
bool accountPasswordMatches(const StaticString &given, const StaticString &expected);

// The first 3 characters of an application API key followed by "*****".
// REQUIRES: `key` is exactly 16 characters long (a bug otherwise).
std::string truncateApiKey(const StaticString &key);

} // namespace ApiServerUtils

#endif
