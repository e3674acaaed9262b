// A translator for components whose keys appear in the outer schema with a
// prefix: the outer "p_x" is the inner "x". Usable once setPrefixAndFinalize()
// has been called.
#ifndef _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_

#include <string>
#include <ConfigKit/FinalizedTranslator.h>

namespace ConfigKit {

class PrefixTranslator: public FinalizedTranslator {
private:
	std::string prefix;

public:
	PrefixTranslator() { }

	void setPrefixAndFinalize(const std::string &prefix);

	// Strips the prefix when present.
	virtual std::string translateOne(const StaticString &key) const override;
	// Adds the prefix unless already present.
	virtual std::string reverseTranslateOne(const StaticString &key) const override;
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_PREFIX_TRANSLATOR_H_ */
