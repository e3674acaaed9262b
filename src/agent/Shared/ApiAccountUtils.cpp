/*
 * Checks configured accounts and brings them to one object form. validateAuthorizationsField hands
 * each text entry to parseApiAccountDescription and turns its exception into an error, while
 * objects go through field checks that gather several errors instead of stopping at the first.
 * Normalizing is a separate pass that uses the same parser for text but fills in objects without
 * checking them, so validation has to come first.
 */
#include "Shared/ApiAccountUtils.h"

#include <Exceptions.h>
#include <FileTools/PathManip.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApiAccountUtils {

using namespace std;
using ConfigKit::Error;

const char RESERVED_API_USERNAME[] = "api";

namespace {

const char FULL_LEVEL[] = "full";
const char READONLY_LEVEL[] = "readonly";

bool
isLevelName(const Json::Value &value) {
	// The type is tested first because JsonCpp's `asString` throws on an array or object. The
	// match is case-sensitive: `Full` is refused.
	return value.isString()
		&& (value.asString() == FULL_LEVEL || value.asString() == READONLY_LEVEL);
}

void
validateDescription(const string &k, const Json::Value &element, vector<Error> &errors) {
	try {
		// The parsed object is dropped; only the exception matters here.
		parseApiAccountDescription(element.asString());
	} catch (const ArgumentException &e) {
		errors.push_back(Error("'" + k + "' contains an invalid authorization description ("
			+ element.asString() + "): " + e.what()));
	}
}

void
validateUsername(const string &k, const Json::Value &element, vector<Error> &errors) {
	if (!element.isMember("username")) {
		errors.push_back(Error("All objects in '" + k + "' must contain the 'username' key"));
	} else if (!element["username"].isString()) {
		errors.push_back(Error("All usernames in '" + k + "' must be strings"));
	} else if (element["username"].asString() == RESERVED_API_USERNAME) {
		errors.push_back(Error("'" + k + "' may not contain an 'api' username"));
	}
}

void
validatePassword(const string &k, const Json::Value &element, vector<Error> &errors) {
	if (element.isMember("password")) {
		if (!element["password"].isString()) {
			errors.push_back(Error("All passwords in '" + k + "' must be strings"));
		}
		// The file field's type is not checked in this branch, since having both fields already
		// makes the entry an error.
		if (element.isMember("password_file")) {
			errors.push_back(Error("Entries in '" + k + "' must contain either the 'password'"
				" or the 'password_file' field, but not both"));
		}
	} else if (element.isMember("password_file")) {
		if (!element["password_file"].isString()) {
			errors.push_back(Error("All 'password_file' fields in '" + k
				+ "' must be strings"));
		}
	} else {
		errors.push_back(Error("All objects in '" + k + "' must contain either the"
			" 'password' or 'password_file' key"));
	}
}

void
validateObject(const string &k, const Json::Value &element, vector<Error> &errors) {
	validateUsername(k, element, errors);
	validatePassword(k, element, errors);
	if (element.isMember("level") && !isLevelName(element["level"])) {
		errors.push_back(Error("All 'level' fields in '" + k
			+ "' must be either 'readonly' or 'full'"));
	}
}

} // namespace


Json::Value
parseApiAccountDescription(const StaticString &description) {
	vector<string> pieces;
	split(description, ':', pieces);

	Json::Value result(Json::objectValue);
	// The piece count picks the form: `bob:/etc/bob.pw` is user `bob` at level full,
	// `readonly:bob:/etc/bob.pw` names its level. A colon inside the path counts as a separator,
	// so `full:bob:/a:b` has four pieces and is refused.
	if (pieces.size() == 2) {
		result["username"] = pieces[0];
		result["password_file"] = pieces[1];
		result["level"] = FULL_LEVEL;
	} else if (pieces.size() == 3) {
		if (pieces[0] != FULL_LEVEL && pieces[0] != READONLY_LEVEL) {
			throw ArgumentException("'level' field must be either 'full' or 'readonly'");
		}
		result["username"] = pieces[1];
		result["password_file"] = pieces[2];
		result["level"] = pieces[0];
	} else {
		throw ArgumentException("");
	}

	// Tested once here so that both forms are covered.
	if (result["username"].asString() == RESERVED_API_USERNAME) {
		throw ArgumentException("the username 'api' is not allowed");
	}
	return result;
}

Json::Value
normalizeApiAccountJson(const Json::Value &entry) {
	if (entry.isString()) {
		return parseApiAccountDescription(entry.asString());
	}

	Json::Value result = entry;
	if (result.isMember("password_file")) {
		// Resolved now, so a later change of the working directory does not change which file is
		// meant.
		result["password_file"] = absolutizePath(result["password_file"].asString());
	}
	if (!result.isMember("level")) {
		result["level"] = FULL_LEVEL;
	}
	return result;
}

Json::Value
normalizeApiAccountsJson(const Json::Value &entries) {
	Json::Value result(Json::arrayValue);
	for (const Json::Value &entry : entries) {
		result.append(normalizeApiAccountJson(entry));
	}
	return result;
}

void
validateAuthorizationsField(const string &key, const ConfigKit::Store &store,
	vector<Error> &errors)
{
	Json::Value value = store[key];
	if (value.isNull()) {
		return;
	}

	string k = "{{" + key + "}}";
	// Collected apart from `errors` so that deduplication leaves other validators' entries alone.
	// Three objects without a username add one error, not three.
	vector<Error> found;
	for (const Json::Value &element : value) {
		if (element.isString()) {
			validateDescription(k, element, found);
		} else if (element.isObject()) {
			validateObject(k, element, found);
		} else {
			found.push_back(Error("'" + k + "' may only contain strings or objects"));
		}
	}

	found = ConfigKit::deduplicateErrors(found);
	errors.insert(errors.end(), found.begin(), found.end());
}

} // namespace ApiAccountUtils
