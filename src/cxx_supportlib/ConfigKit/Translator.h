// Maps key names between an outer schema and the schema of a component
// embedded in it. translate*() goes from outer names to the component's
// (inner) names, reverseTranslate*() back. Error messages are translated by
// rewriting the key names between "{{" and "}}".
//
// Translators are built once at start-up, finalized, and then immutable and
// usable from any thread. They must outlive every schema that imported a
// sub-schema through them.
#ifndef _CORVANE_CONFIG_KIT_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_TRANSLATOR_H_

#include <string>
#include <vector>
#include <json/json.h>
#include <StaticString.h>
#include <ConfigKit/Common.h>
#include <ConfigKit/Error.h>

namespace ConfigKit {

class Translator {
public:
	virtual ~Translator() { }

	// A new object with every member of `doc` (an object or null) renamed;
	// when two names map to one, the later member in the document's order wins.
	virtual Json::Value translate(const Json::Value &doc) const;
	virtual Json::Value reverseTranslate(const Json::Value &doc) const;
	// The same errors with their braced keys renamed; the braces stay.
	virtual std::vector<Error> translate(const std::vector<Error> &errors) const;
	virtual std::vector<Error> reverseTranslate(const std::vector<Error> &errors) const;

	virtual std::string translateOne(const StaticString &key) const = 0;
	virtual std::string reverseTranslateOne(const StaticString &key) const = 0;

	// "{{" + translateOne(key) + "}}"
	std::string translateErrorKey(const StaticString &key) const;
	// "{{" + reverseTranslateOne(key) + "}}"
	std::string reverseTranslateErrorKey(const StaticString &key) const;
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_TRANSLATOR_H_ */
