/*
 * Renames the keys of JSON documents and the braced keys inside error messages, in both
 * directions, for a subclass that supplies the single-name mapping. The public methods differ only
 * in the name function they hand to translateDocument() or translateErrors(), which build a new
 * result and leave the input alone. Nothing is stored between calls.
 */
#include <ConfigKit/Translator.h>

namespace ConfigKit {

namespace {

template<typename KeyTranslateFunc>
Json::Value
translateDocument(const Json::Value &doc, const KeyTranslateFunc &translateKey) {
	Json::Value result(Json::objectValue);
	// Null counts as a document without members, so the result is an empty object and not null.
	if (doc.isNull()) {
		return result;
	}
	Json::Value::const_iterator it, end = doc.end();
	for (it = doc.begin(); it != end; it++) {
		result[translateKey(it.name())] = *it;
	}
	return result;
}

std::vector<Error>
translateErrors(const std::vector<Error> &errors, const KeyProcessor &processor) {
	std::vector<Error> result;
	result.reserve(errors.size());
	std::vector<Error>::const_iterator it;
	for (it = errors.begin(); it != errors.end(); it++) {
		result.push_back(Error(it->getMessage(processor)));
	}
	return result;
}

} // namespace


Json::Value
Translator::translate(const Json::Value &doc) const {
	return translateDocument(doc, [this](const std::string &key) {
		return translateOne(key);
	});
}

Json::Value
Translator::reverseTranslate(const Json::Value &doc) const {
	return translateDocument(doc, [this](const std::string &key) {
		return reverseTranslateOne(key);
	});
}

std::vector<Error>
Translator::translate(const std::vector<Error> &errors) const {
	return translateErrors(errors, [this](const StaticString &key) {
		return translateErrorKey(key);
	});
}

std::vector<Error>
Translator::reverseTranslate(const std::vector<Error> &errors) const {
	return translateErrors(errors, [this](const StaticString &key) {
		return reverseTranslateErrorKey(key);
	});
}

std::string
Translator::translateErrorKey(const StaticString &key) const {
	// The braces are put back so that the key stays marked when the message passes through a
	// further translator.
	return "{{" + translateOne(key) + "}}";
}

std::string
Translator::reverseTranslateErrorKey(const StaticString &key) const {
	return "{{" + reverseTranslateOne(key) + "}}";
}

} // namespace ConfigKit
