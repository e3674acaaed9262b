#include <WrapperRegistry/Registry.h>

#include <cassert>
#include <cstring>

namespace WrapperRegistry {

namespace {

struct BuiltinLanguage {
	const char *language;
	const char *displayName;
	const char *loaderScript;
	const char *processTitle;
	const char *defaultInterpreter;
	const char *defaultStartupFile;
	// Null when no alias leads to the language.
	const char *alias;
};

// In the order of addition. The cell order that results (python, ruby,
// nodejs, meteor) decides which language type detection tries first.
const BuiltinLanguage BUILTIN_LANGUAGES[] = {
	{ "ruby", "Ruby", "rack-loader.rb", "Corvane RubyApp", "ruby", "config.ru", "rack" },
	{ "nodejs", "Node.js", "node-loader.js", "Corvane NodejsApp", "node", "app.js", "node" },
	{ "python", "Python", "wsgi-loader.py", "Corvane PythonApp", "python", "corvane_wsgi.py", "wsgi" },
	// The Meteor loader is a Ruby script.
	{ "meteor", "Meteor", "meteor-loader.rb", "Corvane MeteorApp", "ruby", ".meteor", nullptr }
};

const unsigned int INITIAL_CELLS = 16;
const unsigned int INITIAL_KEY_STORAGE = 240;

size_t
spaceFor(const StaticString &text) {
	return text.size() + 1;
}

// Copies `text` and a NUL to `*cursor`, points `text` at the copy and moves
// the cursor past it.
void
internInto(StaticString &text, char **cursor) {
	size_t size = text.size();
	std::memcpy(*cursor, text.data(), size);
	(*cursor)[size] = '\0';
	text = StaticString(*cursor, size);
	*cursor += size + 1;
}

void
internEntry(Entry &entry, char **cursor) {
	internInto(entry.language, cursor);
	internInto(entry.displayName, cursor);
	internInto(entry.loaderScript, cursor);
	internInto(entry.processTitle, cursor);
	internInto(entry.defaultInterpreter, cursor);
	for (StaticString &file: entry.defaultStartupFiles) {
		internInto(file, cursor);
	}
}

} // anonymous namespace

Registry::Registry()
	: entries(INITIAL_CELLS, INITIAL_KEY_STORAGE),
	  aliases(INITIAL_CELLS, INITIAL_KEY_STORAGE),
	  finalized(false)
{
	addBuiltinEntries();
	internStrings();
}

void
Registry::addBuiltinEntries() {
	for (const BuiltinLanguage &builtin: BUILTIN_LANGUAGES) {
		Entry entry;
		entry.language = builtin.language;
		entry.displayName = builtin.displayName;
		entry.loaderScript = builtin.loaderScript;
		entry.processTitle = builtin.processTitle;
		entry.defaultInterpreter = builtin.defaultInterpreter;
		entry.defaultStartupFiles.push_back(builtin.defaultStartupFile);
		add(entry, builtin.alias);
	}
}

void
Registry::add(const Entry &entry, const char *alias) {
	entries.insert(entry.language, entry, true);
	if (alias != nullptr) {
		aliases.insert(alias, HashedStaticString(entry.language), true);
	}
}

size_t
Registry::internedSize() const {
	size_t total = 0;
	for (EntryTable::ConstIterator it(entries); *it != nullptr; it.next()) {
		const Entry &entry = it.getValue();
		total += spaceFor(entry.language) + spaceFor(entry.displayName)
			+ spaceFor(entry.loaderScript) + spaceFor(entry.processTitle)
			+ spaceFor(entry.defaultInterpreter);
		for (const StaticString &file: entry.defaultStartupFiles) {
			total += spaceFor(file);
		}
	}
	for (AliasTable::ConstIterator it(aliases); *it != nullptr; it.next()) {
		total += spaceFor(it.getValue());
	}
	return total;
}

// Afterwards no text of the registry refers to memory outside it (the keys
// live in each table's own key storage).
void
Registry::internStrings() {
	boost::shared_array<char> newStorage(new char[internedSize()]);
	char *cursor = newStorage.get();

	for (EntryTable::Iterator it(entries); *it != nullptr; it.next()) {
		internEntry(it.getValue(), &cursor);
	}
	for (AliasTable::Iterator it(aliases); *it != nullptr; it.next()) {
		HashedStaticString &value = it.getValue();
		StaticString text = value;
		internInto(text, &cursor);
		value = HashedStaticString(text.data(), text.size(), value.hash());
	}
	storage = newStorage;
}

void
Registry::finalize() {
	assert(!isFinalized());
	entries.compact();
	aliases.compact();
	finalized = true;
}

const Entry &
Registry::lookup(const HashedStaticString &name) const {
	assert(isFinalized());
	if (name.empty()) {
		return nullEntry;
	}

	const HashedStaticString *language;
	const Entry *entry;
	bool found;
	if (aliases.lookup(name, &language)) {
		found = entries.lookup(*language, &entry);
	} else {
		found = entries.lookup(name, &entry);
	}
	return found ? *entry : nullEntry;
}

Registry::ConstIterator
Registry::getIterator() const {
	assert(isFinalized());
	return ConstIterator(entries);
}

} // namespace WrapperRegistry
