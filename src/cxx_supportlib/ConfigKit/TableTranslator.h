// A translator driven by a table of (outer name, inner name) pairs; names not
// in the table pass unchanged. Filled with add(), then finalize()d before use.
#ifndef _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_

#include <string>
#include <DataStructures/StringKeyTable.h>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

class TableTranslator: public Translator {
private:
	StringKeyTable<std::string> table;
	StringKeyTable<std::string> reverseTable;
	bool finalized;

public:
	TableTranslator()
		: finalized(false)
		{ }

	// Replaces an earlier pair with the same outer or the same inner name
	// in the respective direction.
	void add(const StaticString &outer, const StaticString &inner);
	void finalize();

	virtual Json::Value translate(const Json::Value &doc) const override;
	virtual Json::Value reverseTranslate(const Json::Value &doc) const override;
	virtual std::vector<Error> translate(const std::vector<Error> &errors) const override;
	virtual std::vector<Error> reverseTranslate(const std::vector<Error> &errors) const override;
	virtual std::string translateOne(const StaticString &key) const override;
	virtual std::string reverseTranslateOne(const StaticString &key) const override;
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_ */
