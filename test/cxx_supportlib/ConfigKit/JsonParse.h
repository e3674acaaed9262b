/*
 * Parses JSON text for the tests and throws an error quoting the text when it is malformed.
 */
#ifndef _CORVANE_TEST_CONFIG_KIT_JSON_PARSE_H_
#define _CORVANE_TEST_CONFIG_KIT_JSON_PARSE_H_

#include <stdexcept>
#include <string>
#include <json/json.h>

inline Json::Value
parseJson(const std::string &text) {
	Json::Value result;
	Json::Reader reader;
	if (!reader.parse(text, result)) {
		throw std::runtime_error("bad JSON in test: " + text);
	}
	return result;
}

#endif
