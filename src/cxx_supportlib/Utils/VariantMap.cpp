/*
 * Stores string settings by name, fills such a map from a URL query string, and recognises
 * command-line flags. Typed reads go through lookup(), which alone decides between a missing key's
 * exception and the default. The flag helpers share no state with the map.
 */
#include <Utils/VariantMap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>

using namespace std;

VariantMap::MissingKeyException::MissingKeyException(const string &_key)
	: key(_key),
	  message("Required key '" + _key + "' is missing")
{ }

VariantMap &
VariantMap::set(const string &name, const string &value) {
	// An empty value means absent, so in a query "a=1&a=" the second pair removes the first.
	if (value.empty()) {
		store.erase(name);
	} else {
		store[name] = value;
	}
	return *this;
}

bool
VariantMap::lookup(const string &name, bool required, const string **result) const {
	map<string, string>::const_iterator it = store.find(name);
	if (it != store.end()) {
		*result = &it->second;
		return true;
	}
	if (required) {
		throw MissingKeyException(name);
	}
	return false;
}

bool
VariantMap::getBool(const string &name, bool required, bool defaultValue) const {
	const string *value;
	if (lookup(name, required, &value)) {
		// Only the exact text "true" counts; "1" or "True" gives false even if defaultValue is
		// true.
		return *value == "true";
	}
	return defaultValue;
}

VariantMap
parseQueryString(const StaticString &query) {
	VariantMap result;
	const char *pos = query.data();
	const char *end = query.data() + query.size();

	while (pos < end) {
		const char *assignment = (const char *) memchr(pos, '=', end - pos);
		if (assignment == nullptr) {
			throw SyntaxError("Invalid query string format");
		}
		// Names and values are decoded after splitting, so an encoded "&" or "=" stays part of the
		// text.
		string name = urldecode(StaticString(pos, assignment - pos));

		const char *valueBegin = assignment + 1;
		const char *separator = (const char *) memchr(valueBegin, '&', end - valueBegin);
		const char *valueEnd = separator == nullptr ? end : separator;
		string value = urldecode(StaticString(valueBegin, valueEnd - valueBegin));

		result.set(name, value);
		pos = separator == nullptr ? end : separator + 1;
	}
	return result;
}

OptionParser::OptionParser(UsageFunction _usage)
	: usage(_usage)
{ }

bool
OptionParser::isFlag(const char *arg, char shortFlag, const char *longFlag) const {
	if (strcmp(arg, longFlag) == 0) {
		return true;
	}
	// The order of these tests keeps the reads within the string, even for an empty argument or a
	// lone "-".
	return shortFlag != '\0' && arg[0] == '-' && arg[1] == shortFlag && arg[2] == '\0';
}

bool
OptionParser::isValueFlag(int argc, int i, const char *arg, char shortFlag,
	const char *longFlag) const
{
	if (!isFlag(arg, shortFlag, longFlag)) {
		return false;
	}
	// A true result promises the caller that argv[i + 1] exists; otherwise the process ends here.
	if (i + 1 < argc) {
		return true;
	}
	fprintf(stderr, "ERROR: extra argument required for %s\n", arg);
	usage();
	exit(1);
}
