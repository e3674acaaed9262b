// The API accounts of one administrative API server, built whole from the
// normalized "authorizations" array (ApiAccountUtils.h) and replaced whole
// when the configuration changes; never edited in place.
//
// A database belongs to its API server's event-loop thread and needs no
// lock. Password files are read only while the database is built.
#ifndef _CORVANE_AGENT_SHARED_API_ACCOUNT_DATABASE_H_
#define _CORVANE_AGENT_SHARED_API_ACCOUNT_DATABASE_H_

#include <string>
#include <vector>
#include <json/json.h>

#include <StaticString.h>

namespace ApiAccountUtils {

struct ApiAccount {
	std::string username;
	// The configured password, or the password file's contents with spaces,
	// tabs and line feeds stripped from both ends (carriage returns stay).
	std::string password;
	bool readonly;

	ApiAccount()
		: readonly(false)
		{ }

	// REQUIRES: a normalized account object. Throws FileSystemException
	// "Cannot open '<path>' for reading" when the password file cannot be
	// opened.
	explicit ApiAccount(const Json::Value &entry);
};

class ApiAccountDatabase {
public:
	// No account: no user name matches.
	ApiAccountDatabase() { }
	// One account per element of a normalized array, in order. Throws as
	// ApiAccount does; nothing is kept then.
	explicit ApiAccountDatabase(const Json::Value &entries);

	bool empty() const {
		return accounts.empty();
	}

	size_t size() const {
		return accounts.size();
	}

	// The first account whose user name equals `username` byte for byte,
	// or null. Valid until the database changes.
	const ApiAccount *lookup(const StaticString &username) const;

	void swap(ApiAccountDatabase &other) {
		accounts.swap(other.accounts);
	}

private:
	std::vector<ApiAccount> accounts;
};

} // namespace ApiAccountUtils

#endif
