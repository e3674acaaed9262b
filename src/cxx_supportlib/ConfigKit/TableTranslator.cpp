/*
 * Maps key names between an outer and an inner naming through two tables, one per direction, which
 * add() fills together and finalize() compacts.
 */
#include <ConfigKit/TableTranslator.h>
#include <cassert>

namespace ConfigKit {

namespace {

// Names without a mapping pass through unchanged, so only keys whose names differ need an add().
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
	// Finalizing twice fails this assertion, as does add() afterwards.
	assert(!finalized);
	table.compact();
	reverseTable.compact();
	finalized = true;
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
