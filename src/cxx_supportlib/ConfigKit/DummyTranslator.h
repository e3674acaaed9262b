// The identity translator, for components embedded under their own key names.
#ifndef _CORVANE_CONFIG_KIT_DUMMY_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_DUMMY_TRANSLATOR_H_

#include <ConfigKit/Translator.h>

namespace ConfigKit {

// Derives from Translator directly and not from FinalizedTranslator, so there is no
// fill-then-finalize step and an instance can translate as soon as it is constructed. It adds no
// state of its own; each operation hands back its input as a new value, with null documents and
// the braces in error messages kept.
class DummyTranslator: public Translator {
public:
	virtual Json::Value translate(const Json::Value &doc) const override {
		return doc;
	}

	virtual Json::Value reverseTranslate(const Json::Value &doc) const override {
		return doc;
	}

	virtual std::vector<Error> translate(const std::vector<Error> &errors) const override {
		return errors;
	}

	virtual std::vector<Error> reverseTranslate(const std::vector<Error> &errors) const override {
		return errors;
	}

	virtual std::string translateOne(const StaticString &key) const override {
		return key.toString();
	}

	virtual std::string reverseTranslateOne(const StaticString &key) const override {
		return key.toString();
	}
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_DUMMY_TRANSLATOR_H_ */
