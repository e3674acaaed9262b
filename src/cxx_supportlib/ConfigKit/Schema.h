// The declared keys of one configurable component: for each key its type,
// flags, default (fixed, or computed from the store), inspect filter and
// optional nested schema, plus whole-configuration validators and
// normalizers.
//
// Component schemas derive from Schema and fill it in their constructors on
// one thread; after finalize() a schema is immutable and shared by every
// store built on it, from any thread. Stores and embedding schemas keep
// pointers to it, so it must outlive them (in practice: the process).
#ifndef _CORVANE_CONFIG_KIT_SCHEMA_H_
#define _CORVANE_CONFIG_KIT_SCHEMA_H_

#include <string>
#include <vector>
#include <json/json.h>
#include <StaticString.h>
#include <DataStructures/HashedStaticString.h>
#include <DataStructures/StringKeyTable.h>
#include <ConfigKit/Common.h>
#include <ConfigKit/Error.h>
#include <ConfigKit/Translator.h>

namespace ConfigKit {

class Schema {
public:
	struct Entry {
		Type type;
		Flags flags;
		// Empty when the key has no default.
		ValueGetter defaultValueGetter;
		// Empty when none.
		ValueFilter inspectFilter;
		// For array and object keys whose elements or member values are
		// objects of another schema; not owned.
		const Schema *nestedSchema;

		Entry()
			: type(UNKNOWN_TYPE),
			  flags(OPTIONAL),
			  nestedSchema(nullptr)
			{ }

		Entry(Type _type, Flags _flags, const ValueGetter &_defaultValueGetter,
			const ValueFilter &_inspectFilter = ValueFilter())
			: type(_type),
			  flags(_flags),
			  defaultValueGetter(_defaultValueGetter),
			  inspectFilter(_inspectFilter),
			  nestedSchema(nullptr)
			{ }

		// Converts `in` to this key's type when it is acceptable for it;
		// otherwise leaves `out` untouched and returns false.
		bool tryTypecastValue(const Json::Value &in, Json::Value &out) const;
		// Fills every element (array) or member value (object) of `in` with
		// the nested keys' "user_value" or "effective_value" (`field`).
		// False when some element was not an object.
		bool tryTypecastArrayOrObjectValueWithNestedSchema(const Json::Value &in,
			Json::Value &out, const char *field) const;

		Json::Value inspect() const;
		void inspect(Json::Value &doc) const;
	};

	// Completes the entry that add() just stored; valid until the next
	// change to the schema.
	class EntryBuilder {
	private:
		Entry *entry;

	public:
		explicit EntryBuilder(Entry *_entry)
			: entry(_entry)
			{ }

		EntryBuilder &setInspectFilter(const ValueFilter &filter) {
			entry->inspectFilter = filter;
			return *this;
		}

		EntryBuilder &setNestedSchema(const Schema *schema) {
			entry->nestedSchema = schema;
			return *this;
		}
	};

	typedef StringKeyTable<Entry>::ConstIterator ConstIterator;

private:
	StringKeyTable<Entry> entries;
	std::vector<Validator> validators;
	std::vector<Normalizer> normalizers;
	bool finalized;

	// Imported validators, normalizers and getters refer to this object.
	Schema(const Schema &) = delete;
	Schema &operator=(const Schema &) = delete;

	static Json::Value returnJsonValue(const Store &store, const Json::Value &value);

	EntryBuilder storeEntry(const HashedStaticString &key, const Entry &entry);
	// The elements of an array or the member values of an object, each
	// against the nested schema.
	bool validateNestedValues(const HashedStaticString &key, const Entry &entry,
		const Json::Value &value, std::vector<Error> &errors) const;

public:
	Schema();
	virtual ~Schema();

	// A non-null default with REQUIRED_FLAG throws ArgumentException. A null
	// default means no default. Replaces an entry of the same name.
	EntryBuilder add(const HashedStaticString &key, Type type, unsigned int flags,
		const Json::Value &defaultValue = Json::Value(Json::nullValue));
	EntryBuilder addWithDynamicDefault(const HashedStaticString &key, Type type,
		unsigned int flags, const ValueGetter &getter);
	void erase(const HashedStaticString &key);
	EntryBuilder override(const HashedStaticString &key, Type type, unsigned int flags,
		const Json::Value &defaultValue = Json::Value(Json::nullValue));
	EntryBuilder overrideWithDynamicDefault(const HashedStaticString &key, Type type,
		unsigned int flags, const ValueGetter &getter);
	void addValidator(const Validator &validator);
	void addNormalizer(const Normalizer &normalizer);
	// Imports every key of a finalized schema under the names that
	// `translator` reverse translates them to, with its validators and
	// normalizers. Both `subschema` and `translator` are referenced, not
	// copied, and must outlive this schema.
	void addSubSchema(const Schema &subschema, const Translator &translator);
	// As addSubSchema, but leaves out the sub-schema's validators that are
	// the plain functions in `skipped`: for an embedding schema that checks
	// those keys by rules of its own.
	void addSubSchema(const Schema &subschema, const Translator &translator,
		const std::vector<ValidatorFunction> &skipped);
	void finalize();

	bool isFinalized() const {
		return finalized;
	}

	const std::vector<Validator> &getValidators() const;
	const std::vector<Normalizer> &getNormalizers() const;
	ConstIterator getIterator() const;
	// Null when the key is not in the schema.
	const Entry *getEntry(const HashedStaticString &key) const;
	Json::Value inspect() const;
	// Checks one effective value; false exactly when it appended an error.
	// Throws ArgumentException for a key that is not in the schema.
	bool validateValue(const HashedStaticString &key, const Json::Value &value,
		std::vector<Error> &errors) const;

	// The entry's default computed against an empty store, secrets filtered.
	static Json::Value getStaticDefaultValue(const Entry &entry);
};

} // namespace ConfigKit

#endif /* _CORVANE_CONFIG_KIT_SCHEMA_H_ */
