// A map of textual options with typed getters, the parser of URL query
// strings into one, and the little helper of the agents' hand-written
// command-line loops. Values are owned copies; not thread-safe.
#ifndef _CORVANE_VARIANT_MAP_H_
#define _CORVANE_VARIANT_MAP_H_

#include <map>
#include <string>

#include <StaticString.h>
#include <qel/tracable_exception.h>

class VariantMap {
public:
	class MissingKeyException: public qel::tracable_exception {
	public:
		explicit MissingKeyException(const std::string &key);
		~MissingKeyException() throw() override { }
		const char *what() const throw() override { return message.c_str(); }
		const std::string &getKey() const { return key; }

	private:
		std::string key;
		std::string message;
	};

	// Stores the value under the name; an empty value removes the name.
	VariantMap &set(const std::string &name, const std::string &value);
	// True with *result pointing at the stored value when present. When
	// absent: MissingKeyException if required, else false.
	bool lookup(const std::string &name, bool required, const std::string **result) const;
	// True exactly when the stored value is "true".
	bool getBool(const std::string &name, bool required = true, bool defaultValue = false) const;

	bool has(const std::string &name) const { return store.find(name) != store.end(); }
	size_t size() const { return store.size(); }
	const std::map<std::string, std::string> &items() const { return store; }

private:
	std::map<std::string, std::string> store;
};

// Parses "a=1&b=2" (without the question mark). Names and values are
// percent-decoded; throws SyntaxError "Invalid query string format" for a
// pair without "=".
VariantMap parseQueryString(const StaticString &query);

class OptionParser {
public:
	typedef void (*UsageFunction)();

	explicit OptionParser(UsageFunction usage);

	// True when arg is the long flag, or "-" + shortFlag (shortFlag NUL:
	// long form only).
	bool isFlag(const char *arg, char shortFlag, const char *longFlag) const;
	// As isFlag, and a value must follow: a matching flag in the last
	// argument prints "ERROR: extra argument required for <arg>", calls the
	// usage printer and exits with status 1.
	bool isValueFlag(int argc, int i, const char *arg, char shortFlag, const char *longFlag) const;

private:
	UsageFunction usage;
};

#endif
