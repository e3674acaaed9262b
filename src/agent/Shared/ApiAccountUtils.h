// API accounts of the administrative API servers (the watchdog's and the
// core's): the configured value of their "authorizations" key, its
// validation, and the normalized object form of every entry.
//
// An entry is either a text description "[LEVEL:]USERNAME:PASSWORDFILE"
// (the form of the "--authorize" option) or an object with "username", one
// of "password" or "password_file", and an optional "level" ("full" or
// "readonly"; "full" when absent). The user name "api" is reserved for
// application API keys and never names an account.
//
// Pure functions (apart from reading the current directory while
// normalizing); any thread.
#ifndef _CORVANE_AGENT_SHARED_API_ACCOUNT_UTILS_H_
#define _CORVANE_AGENT_SHARED_API_ACCOUNT_UTILS_H_

#include <string>
#include <vector>
#include <json/json.h>

#include <ConfigKit/ConfigKit.h>
#include <StaticString.h>

namespace ApiAccountUtils {

// The user name reserved for application API keys.
extern const char RESERVED_API_USERNAME[];

// The normalized object of a text description. The pieces are taken as
// written (no trimming; the password file stays relative). Throws
// ArgumentException: "'level' field must be either 'full' or 'readonly'",
// "the username 'api' is not allowed", or an empty message when the text
// does not have 2 or 3 pieces.
Json::Value parseApiAccountDescription(const StaticString &description);

// REQUIRES: the entry passed validateAuthorizationsField. A text entry is
// parsed; an object gets "level" "full" when absent and its "password_file"
// made absolute against the current directory.
Json::Value normalizeApiAccountJson(const Json::Value &entry);
// Every element normalized, in order.
Json::Value normalizeApiAccountsJson(const Json::Value &entries);

// A ConfigKit validator for the array under `key`: appends one error per
// distinct problem (deduplicated by message), in entry order. A null value
// is not checked. Password files are not read.
void validateAuthorizationsField(const std::string &key, const ConfigKit::Store &store,
	std::vector<ConfigKit::Error> &errors);

} // namespace ApiAccountUtils

#endif
