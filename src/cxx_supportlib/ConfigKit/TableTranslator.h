// A translator driven by a table of (outer name, inner name) pairs; names not
// in the table pass unchanged. Filled with add(), then finalize()d before use.
#ifndef _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_
#define _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_

#include <string>
#include <DataStructures/StringKeyTable.h>
#include <ConfigKit/FinalizedTranslator.h>

namespace ConfigKit {

class TableTranslator: public FinalizedTranslator {
private:
	StringKeyTable<std::string> table;
	StringKeyTable<std::string> reverseTable;

public:
	TableTranslator() { }

	// Replaces an earlier pair with the same outer or the same inner name
	// in the respective direction.
	void add(const StaticString &outer, const StaticString &inner);
	void finalize();

	virtual std::string translateOne(const StaticString &key) const override;
	virtual std::string reverseTranslateOne(const StaticString &key) const override;
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_TABLE_TRANSLATOR_H_ */
