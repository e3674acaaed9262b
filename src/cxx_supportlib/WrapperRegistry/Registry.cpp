#include <WrapperRegistry/Registry.h>

#include <cassert>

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

// Passes each text of the entry, startup files last, to `visit`.
template<typename EntryType, typename Visitor>
void
forEachText(EntryType &entry, const Visitor &visit) {
	visit(entry.language);
	visit(entry.displayName);
	visit(entry.loaderScript);
	visit(entry.processTitle);
	visit(entry.defaultInterpreter);
	for (auto &file: entry.defaultStartupFiles) {
		visit(file);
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

// Afterwards no text of the registry refers to memory outside it (the keys
// live in each table's own key storage).
void
Registry::internStrings() {
	StringPacker packer;
	for (EntryTable::ConstIterator it(entries); *it != nullptr; it.next()) {
		forEachText(it.getValue(), [&](const StaticString &text) {
			packer.add(text);
		});
	}
	for (AliasTable::ConstIterator it(aliases); *it != nullptr; it.next()) {
		packer.add(it.getValue());
	}

	packer.allocate();

	for (EntryTable::Iterator it(entries); *it != nullptr; it.next()) {
		forEachText(it.getValue(), [&](StaticString &text) {
			text = packer.copy(text);
		});
	}
	for (AliasTable::Iterator it(aliases); *it != nullptr; it.next()) {
		HashedStaticString &value = it.getValue();
		StaticString text = packer.copy(value);
		value = HashedStaticString(text.data(), text.size(), value.hash());
	}
	storage = packer.getStorage();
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
