#include <ConfigKit/PrefixTranslator.h>
#include <StrIntTools/StrIntUtils.h>
#include <cassert>

namespace ConfigKit {

void
PrefixTranslator::setPrefixAndFinalize(const std::string &_prefix) {
	assert(!finalized);
	prefix = _prefix;
	finalized = true;
}

Json::Value
PrefixTranslator::translate(const Json::Value &doc) const {
	assert(finalized);
	return Translator::translate(doc);
}

Json::Value
PrefixTranslator::reverseTranslate(const Json::Value &doc) const {
	assert(finalized);
	return Translator::reverseTranslate(doc);
}

std::vector<Error>
PrefixTranslator::translate(const std::vector<Error> &errors) const {
	assert(finalized);
	return Translator::translate(errors);
}

std::vector<Error>
PrefixTranslator::reverseTranslate(const std::vector<Error> &errors) const {
	assert(finalized);
	return Translator::reverseTranslate(errors);
}

std::string
PrefixTranslator::translateOne(const StaticString &key) const {
	assert(finalized);
	if (startsWith(key, prefix)) {
		return key.substr(prefix.size()).toString();
	} else {
		return key.toString();
	}
}

std::string
PrefixTranslator::reverseTranslateOne(const StaticString &key) const {
	assert(finalized);
	if (startsWith(key, prefix)) {
		return key.toString();
	} else {
		return prefix + key;
	}
}

} // namespace ConfigKit
