/*
 * Lets C code use the C++ registry by casting pointers, with no wrapper objects in between. A
 * registry handle is the address of a Registry, and an entry handle is the address of an Entry
 * inside it. Callers create a registry, finalize it, look entries up and read them, and free the
 * registry last.
 */
#include <WrapperRegistry/CBindings.h>

#include <cstring>
#include <new>

#include <WrapperRegistry/Registry.h>

using WrapperRegistry::Entry;
using WrapperRegistry::Registry;

namespace {

Registry *
fromHandle(CVN_WrapperRegistry *registry) {
	return reinterpret_cast<Registry *>(registry);
}

const Registry *
fromHandle(const CVN_WrapperRegistry *registry) {
	return reinterpret_cast<const Registry *>(registry);
}

const Entry *
fromHandle(const CVN_WrapperRegistryEntry *entry) {
	return reinterpret_cast<const Entry *>(entry);
}

} // anonymous namespace

extern "C" {

CVN_WrapperRegistry *
cvn_wrapper_registry_new(void) {
	try {
		return reinterpret_cast<CVN_WrapperRegistry *>(new Registry());
	} catch (const std::bad_alloc &) {
		// The Registry constructor throws nothing but bad_alloc, so this one handler keeps
		// exceptions from crossing into C.
		return nullptr;
	}
}

void
cvn_wrapper_registry_free(CVN_WrapperRegistry *registry) {
	delete fromHandle(registry);
}

void
cvn_wrapper_registry_finalize(CVN_WrapperRegistry *registry) {
	fromHandle(registry)->finalize();
}

const CVN_WrapperRegistryEntry *
cvn_wrapper_registry_lookup(const CVN_WrapperRegistry *registry, const char *name,
	size_t size)
{
	// With -1, "node" is measured as 4 characters, and the alias then leads to the nodejs entry.
	if (size == static_cast<size_t>(-1)) {
		size = std::strlen(name);
	}
	const Entry &entry = fromHandle(registry)->lookup(HashedStaticString(name, size));
	return reinterpret_cast<const CVN_WrapperRegistryEntry *>(&entry);
}

int
cvn_wrapper_registry_entry_is_null(const CVN_WrapperRegistryEntry *entry) {
	return fromHandle(entry)->isNull() ? 1 : 0;
}

const char *
cvn_wrapper_registry_entry_get_language(const CVN_WrapperRegistryEntry *entry,
	size_t *size)
{
	const StaticString &language = fromHandle(entry)->language;
	if (size != nullptr) {
		*size = language.size();
	}
	return language.data();
}

} // extern "C"
