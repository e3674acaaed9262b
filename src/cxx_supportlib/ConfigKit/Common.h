// Types shared by every part of ConfigKit, the configuration facility of all
// configurable components: value types, key flags and the function objects
// that schemas store (default getters, inspect filters, validators,
// normalizers, key processors).
#ifndef _CORVANE_CONFIG_KIT_COMMON_H_
#define _CORVANE_CONFIG_KIT_COMMON_H_

#include <vector>
#include <boost/function.hpp>
#include <json/json.h>
#include <StaticString.h>

namespace ConfigKit {

class Error;
class Schema;
class Store;
class Translator;

enum Type {
	STRING_TYPE,
	INTEGER_TYPE,
	UNSIGNED_INTEGER_TYPE,
	FLOAT_TYPE,
	BOOLEAN_TYPE,
	ARRAY_TYPE,
	ARRAY_OF_STRINGS_TYPE,
	OBJECT_TYPE,
	ANY_TYPE,

	// Only the type of a default-constructed entry; no key is declared with it.
	UNKNOWN_TYPE
};

enum Flags {
	OPTIONAL = 0,
	// The effective value may not be null; such a key has no default.
	REQUIRED_FLAG = 1 << 0,
	// A computed default is computed once per store entry and then kept.
	CACHED_DEFAULT_FLAG = 1 << 1,
	// Settable only until the store's first successful update.
	READ_ONLY_FLAG = 1 << 2,
	// Shown as "[FILTERED]" in inspect output.
	SECRET_FLAG = 1 << 3,

	// Set by the kit itself.
	DYNAMIC_DEFAULT_FLAG = 1 << 30,
	IMPORTED_FLAG = 1u << 31
};

// The default value of a key, computed from a store.
typedef boost::function<Json::Value (const Store &store)> ValueGetter;
// Turns a value into its displayed form in inspect output.
typedef boost::function<Json::Value (const Json::Value &value)> ValueFilter;
// Checks a whole configuration and appends what it finds wrong.
typedef boost::function<void (const Store &store, std::vector<Error> &errors)> Validator;
// A validator that is a plain function, as a schema's static member is.
typedef void (*ValidatorFunction)(const Store &store, std::vector<Error> &errors);
// Takes every key's effective value; returns null (no change) or an object
// of keys and replacement values.
typedef boost::function<Json::Value (const Json::Value &effectiveValues)> Normalizer;
// Rewrites a key name found between "{{" and "}}" in an error message.
typedef boost::function<std::string (const StaticString &key)> KeyProcessor;

// "string", "integer", ..., "unknown" (also for values outside the enum).
StaticString getTypeString(Type type);

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_COMMON_H_ */
