// A translator for components whose keys appear in the outer schema with a
// prefix: the outer "p_x" is the inner "x". Usable once setPrefixAndFinalize()
// has been called.
#ifndef _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_

#include <string>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

class PrefixTranslator: public Translator {
private:
	std::string prefix;
	bool finalized;

public:
	PrefixTranslator()
		: finalized(false)
		{ }

	void setPrefixAndFinalize(const std::string &prefix);

	virtual Json::Value translate(const Json::Value &doc) const override;
	virtual Json::Value reverseTranslate(const Json::Value &doc) const override;
	virtual std::vector<Error> translate(const std::vector<Error> &errors) const override;
	virtual std::vector<Error> reverseTranslate(const std::vector<Error> &errors) const override;
	// Strips the prefix when present.
	virtual std::string translateOne(const StaticString &key) const override;
	// Adds the prefix unless already present.
	virtual std::string reverseTranslateOne(const StaticString &key) const override;
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_ */
