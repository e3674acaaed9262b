/*
 * Keeps one entry per schema key and derives effective values, previews and updates from them. A
 * change goes through a scratch copy: applyUpdatesToScratch() writes the new user values there,
 * and previewUpdateWith() computes defaults, validates and normalizes into a JSON document.
 * update() copies the user values back from that document only when no error was found. The
 * updatedOnce flag starts false and is set by the first successful update, after which read-only
 * keys are frozen. Live changes build a new store from the current one, so that the flag starts
 * afresh there.
 */
#include <ConfigKit/Store.h>
#include <LoggingKit/Logging.h>
#include <Exceptions.h>
#include <cassert>

namespace ConfigKit {

namespace {

const char FILTERED_TEXT[] = "[FILTERED]";
const char NOT_AN_OBJECT_MESSAGE[] = "The JSON document must be an object";
const char INVALID_INITIAL_CONFIG_MESSAGE[] = "Invalid initial configuration: ";

// Null counts as an update without members, so it is valid and changes no user value by itself.
bool
isUpdateDocument(const Json::Value &updates) {
	return updates.isNull() || updates.isObject();
}

bool
hasMember(const Json::Value &doc, const std::string &key) {
	return doc.isObject() && doc.isMember(key);
}

} // namespace


// A cached default wins over everything, even if the values it was computed from have changed
// since. Keys without CACHED_DEFAULT_FLAG run their getter on each call, and a key without a
// getter yields null.
Json::Value
Store::Entry::getDefaultValue(const Store &store) const {
	if (defaultValueCached) {
		return cachedDefaultValue;
	} else if (!schemaEntry->defaultValueGetter) {
		return Json::Value(Json::nullValue);
	} else if (schemaEntry->flags & CACHED_DEFAULT_FLAG) {
		cachedDefaultValue = schemaEntry->defaultValueGetter(store);
		// Set only after the getter has returned, so a getter that throws leaves the cache
		// unfilled and runs again on the next read.
		defaultValueCached = true;
		return cachedDefaultValue;
	} else {
		return schemaEntry->defaultValueGetter(store);
	}
}

Json::Value
Store::Entry::getEffectiveValue(const Store &store) const {
	if (userValue.isNull()) {
		return getDefaultValue(store);
	} else {
		return Store::getEffectiveValue(userValue, Json::Value(), *schemaEntry);
	}
}


// With a null schema, getSchema() and update() would dereference null, so swap or assign a real
// store in first.
Store::Store()
	: schema(nullptr),
	  entries(0, 0),
	  updatedOnce(false)
	{ }

Store::Store(const Schema &_schema)
	: schema(&_schema),
	  updatedOnce(false)
{
	initialize();
}

Store::Store(const Schema &_schema, const Json::Value &initialConfig)
	: schema(&_schema),
	  updatedOnce(false)
{
	std::vector<Error> errors;
	initialize();
	if (!update(initialConfig, errors)) {
		throw ArgumentException(INVALID_INITIAL_CONFIG_MESSAGE + toString(errors));
	}
}

Store::Store(const Schema &_schema, const Json::Value &initialConfig,
	const Translator &translator)
	: schema(&_schema),
	  updatedOnce(false)
{
	std::vector<Error> errors;
	initialize();
	// The schema knows only the inner key names, so the configuration is translated on the way in
	// and the errors are translated back on the way out.
	if (!update(translator.translate(initialConfig), errors)) {
		errors = translator.reverseTranslate(errors);
		throw ArgumentException(INVALID_INITIAL_CONFIG_MESSAGE + toString(errors));
	}
}

Store::Store(const Store &other)
	: schema(other.schema),
	  entries(other.entries),
	  updatedOnce(other.updatedOnce)
	{ }

// Collects a complete document from the current user values and the updates, then runs it through
// update() on a fresh store. Members of the updates that are not schema keys are ignored, because
// the loop walks the current entries only.
Store::Store(const Store &current, const Json::Value &updates, std::vector<Error> &errors)
	: schema(current.schema),
	  updatedOnce(false)
{
	initialize();
	if (!isUpdateDocument(updates)) {
		errors.push_back(Error(NOT_AN_OBJECT_MESSAGE));
		return;
	}

	// The new store starts without user values, so unchanged ones must be carried over too. With
	// a=1 and b=2 in the current store, updates of {"b": 3} merge to {"a": 1, "b": 3}. A null
	// member counts as present and so replaces the old value.
	Json::Value merged(Json::objectValue);
	StringKeyTable<Entry>::ConstIterator it(current.entries);
	while (*it != nullptr) {
		const Entry &entry = it.getValue();
		std::string key = it.getKey().toString();
		// A read-only key keeps its value across live changes.
		if (current.isWritable(entry) && hasMember(updates, key)) {
			merged[key] = updates[key];
		} else if (!entry.userValue.isNull()) {
			merged[key] = entry.userValue;
		}
		it.next();
	}
	// This store's updatedOnce is still false, so update() accepts the read-only values carried
	// over; success then freezes them.
	update(merged, errors);
}

Store &
Store::operator=(const Store &other) {
	if (this != &other) {
		schema = other.schema;
		entries = other.entries;
		updatedOnce = other.updatedOnce;
	}
	return *this;
}

void
Store::swap(Store &other) {
	std::swap(schema, other.schema);
	entries.swap(other.entries);
	std::swap(updatedOnce, other.updatedOnce);
}

// Entries point into the schema's own entries instead of copying them, so the schema must be
// finalized first and must not change or go away afterwards.
void
Store::initialize() {
	assert(schema->isFinalized());
	Schema::ConstIterator it = schema->getIterator();
	while (*it != nullptr) {
		entries.insert(it.getKey(), Entry(it.getValue()), true);
		it.next();
	}
	entries.compact();
}


const Store::Entry *
Store::getEntry(const HashedStaticString &key) const {
	const Entry *entry;
	if (entries.lookup(key, &entry)) {
		return entry;
	} else {
		return nullptr;
	}
}

Json::Value
Store::get(const HashedStaticString &key) const {
	const Entry *entry = getEntry(key);
	if (entry != nullptr) {
		return entry->getEffectiveValue(*this);
	} else {
		return Json::Value(Json::nullValue);
	}
}

// A read-only key can be set until the first successful update, even if that update did not
// mention it.
bool
Store::isWritable(const Entry &entry) const {
	return !(entry.schemaEntry->flags & READ_ONLY_FLAG) || !updatedOnce;
}

// Array and object values with a nested schema are expanded, so that their elements carry the
// nested keys' effective values and not just what the user wrote.
Json::Value
Store::getEffectiveValue(const Json::Value &userValue, const Json::Value &defaultValue,
	const Schema::Entry &schemaEntry)
{
	if (userValue.isNull()) {
		return defaultValue;
	} else if (schemaEntry.nestedSchema != nullptr
		&& (userValue.isArray() || userValue.isObject()))
	{
		Json::Value result;
		schemaEntry.tryTypecastArrayOrObjectValueWithNestedSchema(userValue, result,
			"effective_value");
		return result;
	} else {
		return userValue;
	}
}

// Null stays null, so a reader can still tell an unset secret from a set one.
Json::Value
Store::maybeFilterSecret(const Entry &entry, const Json::Value &value) {
	if ((entry.schemaEntry->flags & SECRET_FLAG) && !value.isNull()) {
		return FILTERED_TEXT;
	} else {
		return value;
	}
}


Json::Value
Store::inspect() const {
	Json::Value result(Json::objectValue);
	StringKeyTable<Entry>::ConstIterator it(entries);
	while (*it != nullptr) {
		const Entry &entry = it.getValue();
		Json::Value doc(Json::objectValue);
		entry.schemaEntry->inspect(doc);
		doc["user_value"] = entry.userValue;
		doc["effective_value"] = entry.getEffectiveValue(*this);
		// A dynamic default depends on the other values, so it is computed against this store and
		// replaces whatever the schema entry put in the document.
		if (entry.schemaEntry->flags & DYNAMIC_DEFAULT_FLAG) {
			doc["default_value"] = entry.getDefaultValue(*this);
		}
		result[it.getKey().toString()] = doc;
		it.next();
	}
	// Inspect filters run before secret filtering, so that they receive the real values and not
	// the replacement text.
	applyInspectFilters(result);
	doFilterSecrets(result);
	return result;
}

Json::Value
Store::inspectEffectiveValues() const {
	Json::Value result(Json::objectValue);
	StringKeyTable<Entry>::ConstIterator it(entries);
	while (*it != nullptr) {
		result[it.getKey().toString()] = it.getValue().getEffectiveValue(*this);
		it.next();
	}
	return result;
}

// Copies user values only, without validating them; keys unset here fall back to the sub-schema's
// own defaults. The result has not been updated yet, so its read-only keys are still writable.
Store
Store::extractDataForSubSchema(const Schema &subschema, const Translator &translator) const {
	Store result(subschema);
	StringKeyTable<Entry>::Iterator it(result.entries);
	while (*it != nullptr) {
		const Entry *ownEntry = getEntry(translator.reverseTranslateOne(it.getKey()));
		if (ownEntry != nullptr) {
			it.getValue().userValue = ownEntry->userValue;
		}
		it.next();
	}
	return result;
}


void
Store::applyUpdatesToScratch(Store &scratch, const Json::Value &updates) const {
	if (!updates.isObject()) {
		return;
	}
	StringKeyTable<Entry>::Iterator it(scratch.entries);
	while (*it != nullptr) {
		Entry &entry = it.getValue();
		std::string key = it.getKey().toString();
		if (isWritable(entry) && updates.isMember(key)) {
			const Json::Value &member = updates[key];
			// A failed typecast leaves the old user value in place, so the raw member is stored
			// instead; otherwise validation would check the old value and the bad input would go
			// unreported.
			if (!entry.schemaEntry->tryTypecastValue(member, entry.userValue)) {
				entry.userValue = member;
			}
		}
		it.next();
	}
}

// `scratch` is a copy of this store with the updates applied; default caches
// filled while previewing land in it, never in this store.
Json::Value
Store::previewUpdateWith(Store &scratch, const Json::Value &updates,
	std::vector<Error> &errors, const PreviewOptions &options) const
{
	Json::Value result(Json::objectValue);
	// Kept apart from the caller's list, so that errors already in there do not stop the
	// normalizers.
	std::vector<Error> localErrors;

	StringKeyTable<Entry>::ConstIterator it(scratch.entries);
	while (*it != nullptr) {
		const Entry &entry = it.getValue();
		const Schema::Entry &schemaEntry = *entry.schemaEntry;
		HashedStaticString key = it.getKey();
		Json::Value doc(Json::objectValue);
		Json::Value defaultValue;

		schemaEntry.inspect(doc);
		doc["user_value"] = entry.userValue;
		if (schemaEntry.defaultValueGetter) {
			// Computed against the scratch store, so a default derived from another key follows
			// the update: if b defaults to the value of a, previewing {"a": 2} shows 2 for b.
			defaultValue = entry.getDefaultValue(scratch);
		}
		doc["default_value"] = defaultValue;
		Json::Value effectiveValue = getEffectiveValue(entry.userValue, defaultValue,
			schemaEntry);
		doc["effective_value"] = effectiveValue;
		// The effective value is checked, so defaults are validated as well as user values.
		schema->validateValue(key, effectiveValue, localErrors);
		result[key.toString()] = doc;
		it.next();
	}

	if (!schema->getValidators().empty()) {
		applyCustomValidators(updates, localErrors);
	}
	// Normalizers may assume valid input, so they run only when no check has failed.
	if (localErrors.empty()) {
		applyNormalizers(result);
	}
	if (options.shouldApplyInspectFilters) {
		applyInspectFilters(result);
	}
	if (options.filterSecrets) {
		doFilterSecrets(result);
	}
	errors.insert(errors.end(), localErrors.begin(), localErrors.end());
	return result;
}

Json::Value
Store::previewUpdate(const Json::Value &updates, std::vector<Error> &errors,
	const PreviewOptions &options) const
{
	if (!isUpdateDocument(updates)) {
		errors.push_back(Error(NOT_AN_OBJECT_MESSAGE));
		// The document of the unchanged store, with secrets filtered whatever the options say.
		return inspect();
	}
	Store scratch(*this);
	applyUpdatesToScratch(scratch, updates);
	return previewUpdateWith(scratch, updates, errors, options);
}

// Both stores must have the same schema, since each key is looked up in the scratch store without
// a null check. Defaults already cached here are kept.
void
Store::adoptDefaultCaches(const Store &scratch) {
	StringKeyTable<Entry>::Iterator it(entries);
	while (*it != nullptr) {
		Entry &entry = it.getValue();
		const Entry *scratchEntry = scratch.getEntry(it.getKey());
		if (!entry.defaultValueCached && scratchEntry->defaultValueCached) {
			entry.cachedDefaultValue = scratchEntry->cachedDefaultValue;
			entry.defaultValueCached = true;
		}
		it.next();
	}
}

bool
Store::update(const Json::Value &updates, std::vector<Error> &errors) {
	if (!isUpdateDocument(updates)) {
		errors.push_back(Error(NOT_AN_OBJECT_MESSAGE));
		return false;
	}

	PreviewOptions options;
	// The preview's user values are stored below, so filtering here would overwrite real values
	// with filtered ones.
	options.filterSecrets = false;
	options.shouldApplyInspectFilters = false;
	Store scratch(*this);
	applyUpdatesToScratch(scratch, updates);
	Json::Value preview = previewUpdateWith(scratch, updates, errors, options);
	if (!errors.empty()) {
		return false;
	}

	StringKeyTable<Entry>::Iterator it(entries);
	while (*it != nullptr) {
		Entry &entry = it.getValue();
		if (isWritable(entry)) {
			// Taken from the preview rather than the scratch store, because only the preview holds
			// the normalizers' results.
			entry.userValue = preview[it.getKey().toString()]["user_value"];
		}
		it.next();
	}
	adoptDefaultCaches(scratch);
	// Must follow the loop above, where isWritable() still has to let the first update set
	// read-only keys.
	updatedOnce = true;
	return true;
}


void
Store::applyCustomValidators(const Json::Value &updates, std::vector<Error> &errors) const {
	Store scratch(*schema);
	if (updates.isObject()) {
		StringKeyTable<Entry>::Iterator it(scratch.entries);
		while (*it != nullptr) {
			std::string key = it.getKey().toString();
			const Entry *ownEntry = getEntry(it.getKey());
			if (isWritable(*ownEntry) && updates.isMember(key)) {
				it.getValue().userValue = updates[key];
			}
			it.next();
		}
	}

	const std::vector<Validator> &validators = schema->getValidators();
	std::vector<Validator>::const_iterator vit;
	for (vit = validators.begin(); vit != validators.end(); vit++) {
		(*vit)(scratch, errors);
	}
}

void
Store::applyNormalizers(Json::Value &doc) const {
	const std::vector<Normalizer> &normalizers = schema->getNormalizers();
	std::vector<Normalizer>::const_iterator nit;
	for (nit = normalizers.begin(); nit != normalizers.end(); nit++) {
		// Rebuilt for each normalizer, so that a later one sees the results of those before it.
		Json::Value effectiveValues(Json::objectValue);
		Json::Value::const_iterator it, end = doc.end();
		for (it = doc.begin(); it != end; it++) {
			effectiveValues[it.name()] = (*it)["effective_value"];
		}

		Json::Value result = (*nit)(effectiveValues);
		if (result.isNull()) {
			continue;
		} else if (!result.isObject()) {
			P_BUG("ConfigKit normalizers may only return null or object values");
		}
		for (it = result.begin(); it != result.end(); it++) {
			if (!doc.isMember(it.name())) {
				P_BUG("A ConfigKit normalizer returned a key that is not part of the schema: "
					<< it.name());
			}
			Json::Value &keyDoc = doc[it.name()];
			// Setting the user value too makes the result persist: when a normalizer returns {"a":
			// 5}, update() stores 5 as the user value of a, if a is writable.
			keyDoc["user_value"] = *it;
			keyDoc["effective_value"] = *it;
		}
	}
}

void
Store::applyInspectFilters(Json::Value &doc) const {
	StringKeyTable<Entry>::ConstIterator it(entries);
	while (*it != nullptr) {
		const ValueFilter &filter = it.getValue().schemaEntry->inspectFilter;
		if (filter) {
			Json::Value &keyDoc = doc[it.getKey().toString()];
			// Filters must accept null, which is the user value of an unset key.
			keyDoc["user_value"] = filter(keyDoc["user_value"]);
			// Checked first because operator[] on a non-const Json::Value would add a missing
			// member as null.
			if (keyDoc.isMember("default_value")) {
				keyDoc["default_value"] = filter(keyDoc["default_value"]);
			}
			keyDoc["effective_value"] = filter(keyDoc["effective_value"]);
		}
		it.next();
	}
}

void
Store::doFilterSecrets(Json::Value &doc) const {
	StringKeyTable<Entry>::ConstIterator it(entries);
	while (*it != nullptr) {
		const Entry &entry = it.getValue();
		if (entry.schemaEntry->flags & SECRET_FLAG) {
			Json::Value &keyDoc = doc[it.getKey().toString()];
			keyDoc["user_value"] = maybeFilterSecret(entry, keyDoc["user_value"]);
			if (keyDoc.isMember("default_value")) {
				keyDoc["default_value"] = maybeFilterSecret(entry, keyDoc["default_value"]);
			}
			keyDoc["effective_value"] = maybeFilterSecret(entry, keyDoc["effective_value"]);
		}
		it.next();
	}
}

} // namespace ConfigKit
