// The base of the translators that are filled first and must be finalized
// before they translate: the document and error-list operations assert it.
#ifndef _CORVANE_CONFIG_KIT_FINALIZED_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_FINALIZED_TRANSLATOR_H_

#include <cassert>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

class FinalizedTranslator: public Translator {
protected:
	bool finalized;

	FinalizedTranslator()
		: finalized(false)
		{ }

public:
	virtual Json::Value translate(const Json::Value &doc) const override {
		assert(finalized);
		return Translator::translate(doc);
	}

	virtual Json::Value reverseTranslate(const Json::Value &doc) const override {
		assert(finalized);
		return Translator::reverseTranslate(doc);
	}

	virtual std::vector<Error> translate(const std::vector<Error> &errors) const override {
		assert(finalized);
		return Translator::translate(errors);
	}

	virtual std::vector<Error> reverseTranslate(const std::vector<Error> &errors) const override {
		assert(finalized);
		return Translator::reverseTranslate(errors);
	}
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_FINALIZED_TRANSLATOR_H_ */
