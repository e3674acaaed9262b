// WrapperRegistry::Registry: the fixed table of the languages the system can
// start through its own loader scripts (ruby, nodejs, python, meteor), looked
// up by language name or alias ("rack", "node", "wsgi").
//
// Life cycle: built (entries present, lookups forbidden) -> finalize() ->
// read-only. Build and finalize on one thread before sharing; a finalized
// registry is immutable and may be read by any number of threads without a
// lock. Every text of every entry lives in the registry's own storage, so
// entries and their texts stay valid exactly as long as the registry.
#ifndef _CORVANE_WRAPPER_REGISTRY_REGISTRY_H_
#define _CORVANE_WRAPPER_REGISTRY_REGISTRY_H_

#include <DataStructures/HashedStaticString.h>
#include <DataStructures/StringKeyTable.h>
#include <DataStructures/StringPacker.h>
#include <WrapperRegistry/Entry.h>

namespace WrapperRegistry {

class Registry {
public:
	typedef StringKeyTable<Entry> EntryTable;
	typedef StringKeyTable<HashedStaticString> AliasTable;
	typedef EntryTable::ConstIterator ConstIterator;

	// Adds the four built-in languages with their aliases. Throws only
	// std::bad_alloc.
	Registry();
	Registry(const Registry &) = delete;
	Registry &operator=(const Registry &) = delete;

	// Shrinks the tables to their final size and makes the registry
	// read-only. REQUIRES: not finalized yet (assertion "!isFinalized()").
	void finalize();

	bool isFinalized() const {
		return finalized;
	}

	// The entry for a language or an alias of one; the null entry for the
	// empty name or an unknown one. Exact and case-sensitive. The reference
	// lives as long as the registry.
	// REQUIRES: finalized (assertion "isFinalized()").
	const Entry &lookup(const HashedStaticString &name) const;

	// Visits every entry once, aliases not included, in the table's cell
	// order: python, ruby, nodejs, meteor for the built-in table. Application
	// type detection probes the languages in this order.
	// REQUIRES: finalized (assertion "isFinalized()").
	ConstIterator getIterator() const;

private:
	EntryTable entries;
	AliasTable aliases;
	// Every text of every entry and every alias value, NUL-separated.
	SharedCharArray storage;
	Entry nullEntry;
	bool finalized;

	void addBuiltinEntries();
	void add(const Entry &entry, const char *alias);
	void internStrings();
};

} // namespace WrapperRegistry

#endif /* _CORVANE_WRAPPER_REGISTRY_REGISTRY_H_ */
