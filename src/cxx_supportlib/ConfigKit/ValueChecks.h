// The acceptance tests of single JSON values that validation and typecasting
// share. Internal to ConfigKit.
#ifndef _CORVANE_CONFIG_KIT_VALUE_CHECKS_H_
#define _CORVANE_CONFIG_KIT_VALUE_CHECKS_H_

#include <json/json.h>

namespace ConfigKit {

// Numbers, strings and booleans: anything but containers.
inline bool
isStringLike(const Json::Value &value) {
	return !value.isArray() && !value.isObject();
}

// Integers, reals and booleans. Strings are never parsed.
inline bool
isNumberLike(const Json::Value &value) {
	switch (value.type()) {
	case Json::intValue:
	case Json::uintValue:
	case Json::realValue:
	case Json::booleanValue:
		return true;
	default:
		return false;
	}
}

// Within [min, max], for integers and reals (a fraction is allowed); booleans
// always qualify.
inline bool
isNumberInRange(const Json::Value &value, double min, double max) {
	switch (value.type()) {
	case Json::intValue:
		return (double) value.asLargestInt() >= min
			&& (double) value.asLargestInt() <= max;
	case Json::uintValue:
		return (double) value.asLargestUInt() >= min
			&& (double) value.asLargestUInt() <= max;
	case Json::realValue:
		return value.asDouble() >= min && value.asDouble() <= max;
	case Json::booleanValue:
		return true;
	default:
		return false;
	}
}

inline bool
isInt32Like(const Json::Value &value) {
	return isNumberInRange(value, -2147483648.0, 2147483647.0);
}

inline bool
isUint32Like(const Json::Value &value) {
	return isNumberInRange(value, 0, 4294967295.0);
}

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_VALUE_CHECKS_H_ */
