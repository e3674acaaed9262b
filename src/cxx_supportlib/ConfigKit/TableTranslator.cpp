#include <ConfigKit/TableTranslator.h>
#include <cassert>

namespace ConfigKit {

namespace {

std::string
lookupOrKeep(const StringKeyTable<std::string> &table, const StaticString &key) {
	const std::string *result;
	if (!key.empty() && table.lookup(key, &result)) {
		return *result;
	} else {
		return key.toString();
	}
}

} // namespace

void
TableTranslator::add(const StaticString &outer, const StaticString &inner) {
	assert(!finalized);
	table.insert(outer, inner.toString(), true);
	reverseTable.insert(inner, outer.toString(), true);
}

void
TableTranslator::finalize() {
	assert(!finalized);
	table.compact();
	reverseTable.compact();
	finalized = true;
}

Json::Value
TableTranslator::translate(const Json::Value &doc) const {
	assert(finalized);
	return Translator::translate(doc);
}

Json::Value
TableTranslator::reverseTranslate(const Json::Value &doc) const {
	assert(finalized);
	return Translator::reverseTranslate(doc);
}

std::vector<Error>
TableTranslator::translate(const std::vector<Error> &errors) const {
	assert(finalized);
	return Translator::translate(errors);
}

std::vector<Error>
TableTranslator::reverseTranslate(const std::vector<Error> &errors) const {
	assert(finalized);
	return Translator::reverseTranslate(errors);
}

std::string
TableTranslator::translateOne(const StaticString &key) const {
	assert(finalized);
	return lookupOrKeep(table, key);
}

std::string
TableTranslator::reverseTranslateOne(const StaticString &key) const {
	return lookupOrKeep(reverseTable, key);
}

} // namespace ConfigKit
