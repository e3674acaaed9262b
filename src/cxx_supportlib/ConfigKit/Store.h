// The values of one configuration of one component, validated against a
// finalized Schema: per key the user's value, if any, from which the
// effective value derives (the user value, else the key's default).
//
// A store has no lock and is not safe for concurrent use (even reading may
// fill a default cache): it belongs to one component, which reads it on its
// own thread or under its own lock. Live changes never modify a store in
// place: a new one is prepared with Store(current, updates, errors) and
// swapped in at commit.
#ifndef _CORVANE_CONFIG_KIT_STORE_H_
#define _CORVANE_CONFIG_KIT_STORE_H_

#include <vector>
#include <json/json.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/StringKeyTable.h>
#include <ConfigKit/Common.h>
#include <ConfigKit/Error.h>
#include <ConfigKit/Schema.h>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

class Store {
public:
	struct Entry {
		const Schema::Entry *schemaEntry;
		// Null: the user did not set the key.
		Json::Value userValue;
		// The default cache may be filled by reading a const store.
		mutable Json::Value cachedDefaultValue;
		mutable bool defaultValueCached;

		Entry()
			: schemaEntry(nullptr),
			  defaultValueCached(false)
			{ }

		explicit Entry(const Schema::Entry &_schemaEntry)
			: schemaEntry(&_schemaEntry),
			  defaultValueCached(false)
			{ }

		// Computed against `store`, cached in this entry for
		// CACHED_DEFAULT_FLAG keys.
		Json::Value getDefaultValue(const Store &store) const;
		Json::Value getEffectiveValue(const Store &store) const;
	};

	struct PreviewOptions {
		bool filterSecrets;
		bool shouldApplyInspectFilters;

		PreviewOptions()
			: filterSecrets(true),
			  shouldApplyInspectFilters(false)
			{ }
	};

private:
	const Schema *schema;
	StringKeyTable<Entry> entries;
	bool updatedOnce;

	void applyUpdatesToScratch(Store &scratch, const Json::Value &updates) const;
	Json::Value previewUpdateWith(Store &scratch, const Json::Value &updates,
		std::vector<Error> &errors, const PreviewOptions &options) const;
	void adoptDefaultCaches(const Store &scratch);
	void applyCustomValidators(const Json::Value &updates, std::vector<Error> &errors) const;
	void applyNormalizers(Json::Value &doc) const;
	void applyInspectFilters(Json::Value &doc) const;
	void doFilterSecrets(Json::Value &doc) const;

public:
	// No schema; a placeholder to be swapped with a real store.
	Store();
	explicit Store(const Schema &schema);
	// Throws ArgumentException "Invalid initial configuration: ..." when the
	// configuration does not pass.
	Store(const Schema &schema, const Json::Value &initialConfig);
	// Same with `initialConfig` in the outer key names of `translator`; the
	// exception names the outer keys.
	Store(const Schema &schema, const Json::Value &initialConfig,
		const Translator &translator);
	Store(const Store &other);
	// The prepare step of a live change: `current` with `updates` (an object
	// or null) applied. Read-only keys keep current's values. Errors go to
	// `errors`; a store built with errors must not be used.
	Store(const Store &current, const Json::Value &updates, std::vector<Error> &errors);
	Store &operator=(const Store &other);

	void swap(Store &other);
	void initialize();

	const Schema &getSchema() const {
		return *schema;
	}

	// The effective value; null for a key that is not in the schema.
	Json::Value get(const HashedStaticString &key) const;
	Json::Value operator[](const HashedStaticString &key) const {
		return get(key);
	}
	// Null when the key is not in the schema.
	const Entry *getEntry(const HashedStaticString &key) const;

	// Inspect filters applied, secrets filtered.
	Json::Value inspect() const;
	// Every key's effective value, secrets in clear.
	Json::Value inspectEffectiveValues() const;
	Store extractDataForSubSchema(const Schema &subschema, const Translator &translator) const;

	// The document this store would have after the update, one member per
	// key; the store itself does not change.
	Json::Value previewUpdate(const Json::Value &updates, std::vector<Error> &errors,
		const PreviewOptions &options = PreviewOptions()) const;
	// Applies the update when it is valid; otherwise changes nothing, not
	// even cached defaults. Fails too when `errors` was not empty before.
	bool update(const Json::Value &updates, std::vector<Error> &errors);

	bool isWritable(const Entry &entry) const;

	static Json::Value getEffectiveValue(const Json::Value &userValue,
		const Json::Value &defaultValue, const Schema::Entry &schemaEntry);
	static Json::Value maybeFilterSecret(const Entry &entry, const Json::Value &value);
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_STORE_H_ */
