/*
 * Keeps a table of typed keys and checks, casts and describes the values given for them. A schema
 * is first filled with keys, validators, normalizers and sub-schemas and then finalized, after
 * which assertions refuse further changes and iteration becomes possible. Importing a sub-schema
 * copies its entries under outer names and wraps its dynamic defaults, validators and normalizers
 * in adapters. When called, an adapter rebuilds the inner view of the outer data, runs the inner
 * function on it and translates any keys in the outcome back. The adapters hold references, so the
 * sub-schema and the translator must outlive the importing schema.
 */
#include <ConfigKit/Schema.h>
#include <ConfigKit/Store.h>
#include <ConfigKit/ValueChecks.h>
#include <LoggingKit/Logging.h>
#include <Exceptions.h>
#include <boost/bind/bind.hpp>
#include <algorithm>
#include <cassert>

namespace ConfigKit {

namespace {

const char FILTERED_TEXT[] = "[FILTERED]";

// Lets a getter that reads inner key names serve an outer store, by running it on a temporary
// store extracted for the sub-schema. A key that is missing there or has no getter yields null.
Json::Value
computeImportedDynamicDefault(const Store &store, const Schema &subschema,
	const Translator &translator, const std::string &subKey)
{
	Store subStore = store.extractDataForSubSchema(subschema, translator);
	const Store::Entry *entry = subStore.getEntry(subKey);
	if (entry != nullptr && entry->schemaEntry->defaultValueGetter) {
		return entry->schemaEntry->defaultValueGetter(subStore);
	} else {
		return Json::Value(Json::nullValue);
	}
}

void
runImportedValidator(const Store &store, std::vector<Error> &errors,
	const Schema &subschema, const Translator &translator, const Validator &validator)
{
	Store subStore = store.extractDataForSubSchema(subschema, translator);
	// Collected apart from `errors`, because entries already in that list may bear outer names and
	// must not be reverse-translated again.
	std::vector<Error> subErrors;
	validator(subStore, subErrors);
	if (!subErrors.empty()) {
		std::vector<Error> translated = translator.reverseTranslate(subErrors);
		errors.insert(errors.end(), translated.begin(), translated.end());
	}
}

Json::Value
runImportedNormalizer(const Json::Value &effectiveValues, const Schema &schema,
	const Schema &subschema, const Translator &translator, const Normalizer &normalizer)
{
	Json::Value subInput(Json::objectValue);
	Schema::ConstIterator it = subschema.getIterator();
	while (*it != nullptr) {
		std::string subKey = it.getKey().toString();
		std::string outerKey = translator.reverseTranslateOne(subKey);
		// Looked up at run time: a key erased from the outer schema after the import is left out
		// of the input, whereas a key that exists but has no effective value is passed as null.
		if (schema.getEntry(outerKey) != nullptr) {
			subInput[subKey] = effectiveValues.get(outerKey, Json::Value(Json::nullValue));
		}
		it.next();
	}
	return translator.reverseTranslate(normalizer(subInput));
}

// A boost::function reveals its target only for the exact type it stores, so a validator held as a
// bind or functor object gives null here and does not match. Validators that a sub-schema itself
// imported are bind objects, hence a skip list reaches only the plain functions added to that
// sub-schema directly.
bool
isOneOf(const Validator &validator, const std::vector<ValidatorFunction> &functions) {
	const ValidatorFunction *function = validator.target<ValidatorFunction>();
	return function != nullptr
		&& std::find(functions.begin(), functions.end(), *function) != functions.end();
}

} // namespace


StaticString
getTypeString(Type type) {
	switch (type) {
	case STRING_TYPE:
		return "string";
	case INTEGER_TYPE:
		return "integer";
	case UNSIGNED_INTEGER_TYPE:
		return "unsigned integer";
	case FLOAT_TYPE:
		return "float";
	case BOOLEAN_TYPE:
		return "boolean";
	case ARRAY_TYPE:
		return "array";
	case ARRAY_OF_STRINGS_TYPE:
		return "array of strings";
	case OBJECT_TYPE:
		return "object";
	case ANY_TYPE:
		return "any";
	default:
		return "unknown";
	}
}


Schema::Schema()
	: finalized(false)
	{ }

Schema::~Schema() { }

// Gives a fixed default the same shape as a computed one: add() binds the value, and the store
// argument is ignored.
Json::Value
Schema::returnJsonValue(const Store &, const Json::Value &value) {
	return value;
}

Schema::EntryBuilder
Schema::storeEntry(const HashedStaticString &key, const Entry &entry) {
	StringKeyTable<Entry>::Cell *cell = entries.insert(key, entry, true);
	// The builder gets the address of the entry inside the table, not of the `entry` argument,
	// which callers pass as a temporary.
	return EntryBuilder(&cell->value);
}

Schema::EntryBuilder
Schema::add(const HashedStaticString &key, Type type, unsigned int flags,
	const Json::Value &defaultValue)
{
	assert(!finalized);
	// Null stands for "no default" and leaves the getter empty, which is what other methods test
	// to learn whether a default exists. REQUIRED_FLAG is therefore accepted with null and throws
	// with anything else.
	if (defaultValue.isNull()) {
		return storeEntry(key, Entry(type, (Flags) flags, ValueGetter()));
	} else {
		if (flags & REQUIRED_FLAG) {
			throw ArgumentException(
				"A key cannot be required and have a default value at the same time");
		}
		return storeEntry(key, Entry(type, (Flags) flags,
			boost::bind(returnJsonValue, boost::placeholders::_1, defaultValue)));
	}
}

Schema::EntryBuilder
Schema::addWithDynamicDefault(const HashedStaticString &key, Type type, unsigned int flags,
	const ValueGetter &getter)
{
	if (flags & REQUIRED_FLAG) {
		throw ArgumentException(
			"A key cannot be required and have a default value at the same time");
	}
	assert(!finalized);
	// The flag tells this getter from the constant one made by add(): inspect() then does not call
	// it, and an import wraps it instead of sharing it.
	return storeEntry(key, Entry(type, (Flags) (flags | DYNAMIC_DEFAULT_FLAG), getter));
}

void
Schema::erase(const HashedStaticString &key) {
	assert(!finalized);
	entries.erase(key);
}

Schema::EntryBuilder
Schema::override(const HashedStaticString &key, Type type, unsigned int flags,
	const Json::Value &defaultValue)
{
	// The old entry goes first, so its flags, including IMPORTED_FLAG, and its inspect filter are
	// not inherited by the new one.
	erase(key);
	return add(key, type, flags, defaultValue);
}

Schema::EntryBuilder
Schema::overrideWithDynamicDefault(const HashedStaticString &key, Type type,
	unsigned int flags, const ValueGetter &getter)
{
	erase(key);
	return addWithDynamicDefault(key, type, flags, getter);
}

void
Schema::addValidator(const Validator &validator) {
	assert(!finalized);
	validators.push_back(validator);
}

void
Schema::addNormalizer(const Normalizer &normalizer) {
	assert(!finalized);
	normalizers.push_back(normalizer);
}

void
Schema::addSubSchema(const Schema &subschema, const Translator &translator) {
	addSubSchema(subschema, translator, std::vector<ValidatorFunction>());
}

void
Schema::addSubSchema(const Schema &subschema, const Translator &translator,
	const std::vector<ValidatorFunction> &skipped)
{
	assert(!finalized);
	// Entries are copied at this moment, so a key added to the sub-schema later would not arrive
	// here; finalization rules that out, and getIterator() needs it too.
	assert(subschema.finalized);

	ConstIterator it = subschema.getIterator();
	while (*it != nullptr) {
		const Entry &subEntry = it.getValue();
		std::string subKey = it.getKey().toString();
		ValueGetter getter;
		if (!subEntry.defaultValueGetter) {
			// No default.
		} else if (subEntry.flags & DYNAMIC_DEFAULT_FLAG) {
			// A dynamic getter reads other keys by their inner names and cannot be given the outer
			// store. `subKey` is bound by value because it ends with this loop round, unlike the
			// two references.
			getter = boost::bind(computeImportedDynamicDefault, boost::placeholders::_1,
				boost::cref(subschema), boost::cref(translator), subKey);
		} else {
			// A constant getter ignores its store, so it works unchanged under the outer name.
			getter = subEntry.defaultValueGetter;
		}
		Entry entry(subEntry.type, (Flags) (subEntry.flags | IMPORTED_FLAG), getter,
			subEntry.inspectFilter);
		entries.insert(translator.reverseTranslateOne(subKey), entry, true);
		it.next();
	}

	std::vector<Validator>::const_iterator vit;
	for (vit = subschema.validators.begin(); vit != subschema.validators.end(); vit++) {
		if (isOneOf(*vit, skipped)) {
			continue;
		}
		validators.push_back(boost::bind(runImportedValidator,
			boost::placeholders::_1, boost::placeholders::_2,
			boost::cref(subschema), boost::cref(translator), *vit));
	}

	std::vector<Normalizer>::const_iterator nit;
	for (nit = subschema.normalizers.begin(); nit != subschema.normalizers.end(); nit++) {
		// These also refer to this schema, to see which outer keys exist when they run, so it must
		// stay at its address for as long as they may be called.
		normalizers.push_back(boost::bind(runImportedNormalizer,
			boost::placeholders::_1, boost::cref(*this),
			boost::cref(subschema), boost::cref(translator), *nit));
	}
}

void
Schema::finalize() {
	// One-way: a second call trips this assertion, as does adding or erasing from then on.
	assert(!finalized);
	entries.compact();
	validators.shrink_to_fit();
	normalizers.shrink_to_fit();
	finalized = true;
}

const std::vector<Validator> &
Schema::getValidators() const {
	assert(finalized);
	return validators;
}

const std::vector<Normalizer> &
Schema::getNormalizers() const {
	assert(finalized);
	return normalizers;
}

Schema::ConstIterator
Schema::getIterator() const {
	assert(finalized);
	return ConstIterator(entries);
}

// Unlike getIterator(), this also answers while the schema is still being filled. An empty key
// counts as unknown and is not looked up in the table.
const Schema::Entry *
Schema::getEntry(const HashedStaticString &key) const {
	const Entry *entry;
	if (!key.empty() && entries.lookup(key, &entry)) {
		return entry;
	} else {
		return nullptr;
	}
}

Json::Value
Schema::inspect() const {
	assert(finalized);
	Json::Value result(Json::objectValue);
	ConstIterator it(entries);
	while (*it != nullptr) {
		result[it.getKey().toString()] = it.getValue().inspect();
		it.next();
	}
	return result;
}

// Requires a non-empty, constant getter, since it is run on a store without a schema;
// Entry::inspect() checks both conditions before calling.
Json::Value
Schema::getStaticDefaultValue(const Entry &entry) {
	Store emptyStore;
	Json::Value value = entry.defaultValueGetter(emptyStore);
	if (!value.isNull() && (entry.flags & SECRET_FLAG)) {
		return FILTERED_TEXT;
	} else {
		return value;
	}
}


// Treats each element as a small configuration of its own and carries on after a failure, so one
// pass reports the errors of all elements.
bool
Schema::validateNestedValues(const HashedStaticString &key, const Entry &entry,
	const Json::Value &value, std::vector<Error> &errors) const
{
	bool ok = true;
	bool reportedNonObject = false;
	Json::Value::const_iterator it, end = value.end();
	for (it = value.begin(); it != end; it++) {
		const Json::Value &element = *it;
		if (!element.isObject() && !element.isNull()) {
			// One message covers all non-object elements, however many there are, but each of them
			// still makes the result false.
			if (!reportedNonObject) {
				errors.push_back(Error("'{{" + key.toString()
					+ "}}' may only contain JSON objects"));
				reportedNonObject = true;
			}
			ok = false;
			continue;
		}

		std::vector<Error> nestedErrors;
		// A fresh store per element keeps the values of one from filling gaps in the next, and
		// lets read-only keys be set in each.
		Store nestedStore(*entry.nestedSchema);
		if (nestedStore.update(element, nestedErrors)) {
			continue;
		}
		// Array elements are numbered from 1, object members named.
		std::string where = value.isArray()
			? "}}' element " + std::to_string(it.index() + 1)
			: "}}' key '" + it.name() + "'";
		std::vector<Error>::const_iterator eit;
		for (eit = nestedErrors.begin(); eit != nestedErrors.end(); eit++) {
			// `where` closes the braces: key "a" and array index 2 give "'{{a}}' element 3 is
			// invalid: ...". The nested message is rendered first and so loses its own braces,
			// which leaves the outer key as the one a translator can rename.
			errors.push_back(Error("'{{" + key.toString() + where + " is invalid: "
				+ eit->getMessage()));
		}
		ok = false;
	}
	return ok;
}

bool
Schema::validateValue(const HashedStaticString &key, const Json::Value &value,
	std::vector<Error> &errors) const
{
	const Entry *entry = getEntry(key);
	// An unknown key is a mistake of the caller and throws, whereas a bad value only adds to
	// `errors` and returns false.
	if (entry == nullptr) {
		throw ArgumentException("Unknown key " + key.toString());
	}

	std::string prefix = "'{{" + key.toString();
	// Null means unset and passes for every type unless the key is required, so the switch below
	// needs no null case.
	if (value.isNull()) {
		if (entry->flags & REQUIRED_FLAG) {
			errors.push_back(Error(prefix + "}}' is required"));
			return false;
		}
		return true;
	}

	switch (entry->type) {
	case STRING_TYPE:
		if (isStringLike(value)) {
			return true;
		}
		errors.push_back(Error(prefix + "}}' must be a string"));
		return false;
	case INTEGER_TYPE:
		if (isInt32Like(value)) {
			return true;
		}
		errors.push_back(Error(prefix + "}}' must be an integer"));
		return false;
	case UNSIGNED_INTEGER_TYPE:
		if (!isInt32Like(value)) {
			errors.push_back(Error(prefix + "}}' must be an integer"));
			return false;
		} else if (value.asDouble() < 0) {
			errors.push_back(Error(prefix + "}}' must be greater than 0"));
			return false;
		}
		return true;
	case FLOAT_TYPE:
		if (isNumberLike(value)) {
			return true;
		}
		errors.push_back(Error(prefix + "}}' must be a number"));
		return false;
	case BOOLEAN_TYPE:
		// The same check as for FLOAT_TYPE: whatever passes as a number is accepted here too, and
		// tryTypecastValue() reduces it with asBool().
		if (isNumberLike(value)) {
			return true;
		}
		errors.push_back(Error(prefix + "}}' must be a boolean"));
		return false;
	case ARRAY_TYPE:
		if (!value.isArray()) {
			errors.push_back(Error(prefix + "}}' must be an array"));
			return false;
		} else if (entry->nestedSchema != nullptr) {
			return validateNestedValues(key, *entry, value, errors);
		}
		return true;
	case ARRAY_OF_STRINGS_TYPE:
		if (!value.isArray()) {
			errors.push_back(Error(prefix + "}}' must be an array"));
			return false;
		}
		for (Json::ArrayIndex i = 0; i < value.size(); i++) {
			// Stricter than STRING_TYPE, because tryTypecastValue() does not convert the elements
			// of this type: a number such as 5 is refused here. The first bad element ends the
			// check.
			if (!value[i].isString()) {
				errors.push_back(Error(prefix + "}}' may only contain strings"));
				return false;
			}
		}
		return true;
	case OBJECT_TYPE:
		if (!value.isObject()) {
			errors.push_back(Error(prefix + "}}' must be a JSON object"));
			return false;
		} else if (entry->nestedSchema != nullptr) {
			return validateNestedValues(key, *entry, value, errors);
		}
		return true;
	case ANY_TYPE:
		return true;
	default:
		P_BUG("Unknown type " << (int) entry->type);
	}
}


// A false result leaves `out` untouched, except on the nested-schema path, which writes it even
// when an element was refused. Null is cast to null even for a required key, as that rule belongs
// to validateValue().
bool
Schema::Entry::tryTypecastValue(const Json::Value &in, Json::Value &out) const {
	if (in.isNull()) {
		out = Json::Value(Json::nullValue);
		return true;
	}

	switch (type) {
	case STRING_TYPE:
		if (!isStringLike(in)) {
			return false;
		}
		out = in.asString();
		return true;
	case INTEGER_TYPE:
		// Must precede the conversion, as jsoncpp's asInt() throws on a value it cannot convert.
		if (!isInt32Like(in)) {
			return false;
		}
		out = in.asInt();
		return true;
	case UNSIGNED_INTEGER_TYPE:
		if (!isUint32Like(in)) {
			return false;
		}
		out = in.asUInt();
		return true;
	case FLOAT_TYPE:
		if (!isNumberLike(in)) {
			return false;
		}
		out = in.asDouble();
		return true;
	case BOOLEAN_TYPE:
		if (!isNumberLike(in)) {
			return false;
		}
		out = in.asBool();
		return true;
	case ARRAY_TYPE:
	case OBJECT_TYPE:
		if (nestedSchema == nullptr) {
			out = in;
			return true;
		} else if ((type == ARRAY_TYPE && !in.isArray())
			|| (type == OBJECT_TYPE && !in.isObject()))
		{
			return false;
		} else {
			return tryTypecastArrayOrObjectValueWithNestedSchema(in, out, "user_value");
		}
	default:
		// Reached by ARRAY_OF_STRINGS_TYPE and ANY_TYPE, whose values pass through unchecked;
		// validateValue() is what looks at the strings.
		out = in;
		return true;
	}
}

// Overlays each element with what a store of the nested schema previews for it, taking `field`
// from every previewed key. With "user_value" and a preview of {"a": {"user_value": 5}}, the
// element {"a": "5", "z": 1} becomes {"a": 5, "z": 1}: keys absent from the preview survive. A
// previewed key without `field` becomes null.
bool
Schema::Entry::tryTypecastArrayOrObjectValueWithNestedSchema(const Json::Value &in,
	Json::Value &out, const char *field) const
{
	assert(type == ARRAY_TYPE || type == OBJECT_TYPE);
	assert(nestedSchema != nullptr);
	assert(!in.isNull());
	assert(in.isArray() || in.isObject());

	bool ok = true;
	Json::Value result = in;
	Json::Value::iterator it, end = result.end();
	for (it = result.begin(); it != end; it++) {
		Json::Value &element = *it;
		if (!element.isObject() && !element.isNull()) {
			// The refused element stays as it was, and the remaining ones are still cast.
			ok = false;
			continue;
		}
		Store nestedStore(*nestedSchema);
		// Dropped on purpose: this method only casts, and validateNestedValues() reports what is
		// wrong with an element.
		std::vector<Error> ignoredErrors;
		Json::Value preview = nestedStore.previewUpdate(element, ignoredErrors);
		// A null element starts from an empty object, so it comes out as an object holding the
		// previewed keys.
		Json::Value filled(Json::objectValue);
		if (element.isObject()) {
			filled = element;
		}
		Json::Value::const_iterator pit, pend = preview.end();
		for (pit = preview.begin(); pit != pend; pit++) {
			filled[pit.name()] = (*pit)[field];
		}
		element = filled;
	}
	out = result;
	return ok;
}

Json::Value
Schema::Entry::inspect() const {
	Json::Value result(Json::objectValue);
	inspect(result);
	return result;
}

void
Schema::Entry::inspect(Json::Value &doc) const {
	doc["type"] = getTypeString(type).toString();
	if (flags & REQUIRED_FLAG) {
		doc["required"] = true;
	}
	if (flags & READ_ONLY_FLAG) {
		doc["read_only"] = true;
	}
	if (flags & SECRET_FLAG) {
		doc["secret"] = true;
	}
	if (defaultValueGetter) {
		if (flags & DYNAMIC_DEFAULT_FLAG) {
			doc["has_default_value"] = "dynamic";
		} else {
			doc["has_default_value"] = "static";
			// Only a constant default can be shown by value; a dynamic one depends on a store, and
			// there is none here.
			doc["default_value"] = Schema::getStaticDefaultValue(*this);
		}
	}
	if (nestedSchema != nullptr) {
		// Descends through all nesting levels, each of which must be finalized, since
		// Schema::inspect() asserts it.
		doc["nested_schema"] = nestedSchema->inspect();
	}
}

} // namespace ConfigKit
