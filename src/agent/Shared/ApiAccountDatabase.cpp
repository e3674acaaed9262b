/*
 * Turns normalized account objects into a vector of accounts and finds them by a linear scan.
 * Password files are read during construction, so a lookup works from memory alone.
 */
#include "Shared/ApiAccountDatabase.h"

#include <FileTools/FileManip.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApiAccountUtils {

using namespace std;

ApiAccount::ApiAccount(const Json::Value &entry)
	: username(entry["username"].asString()),
	  readonly(entry["level"].asString() == "readonly")
{
	// The file is opened only for an entry without an inline password.
	if (entry.isMember("password")) {
		password = entry["password"].asString();
	} else {
		password = strip(unsafeReadFile(entry["password_file"].asString()));
	}
}

ApiAccountDatabase::ApiAccountDatabase(const Json::Value &entries) {
	accounts.reserve(entries.size());
	for (const Json::Value &entry : entries) {
		accounts.push_back(ApiAccount(entry));
	}
}

const ApiAccount *
ApiAccountDatabase::lookup(const StaticString &name) const {
	for (const ApiAccount &account : accounts) {
		if (name == account.username) {
			return &account;
		}
	}
	return nullptr;
}

} // namespace ApiAccountUtils
