/* The wrapper registry's C interface, used from C as the web-server module
 * does. Returns 0 on success, or the number of the failed check. */
#include <stddef.h>
#include <string.h>

#include <WrapperRegistry/CBindings.h>

static int
languageIs(const CVN_WrapperRegistryEntry *entry, const char *expected) {
	size_t size = 12345;
	const char *language = cvn_wrapper_registry_entry_get_language(entry, &size);
	return size == strlen(expected) && memcmp(language, expected, size) == 0;
}

static int
checkLookups(const CVN_WrapperRegistry *registry) {
	const CVN_WrapperRegistryEntry *entry;
	const char *language;

	/* A NUL-terminated name. */
	entry = cvn_wrapper_registry_lookup(registry, "ruby", (size_t) -1);
	if (cvn_wrapper_registry_entry_is_null(entry) || !languageIs(entry, "ruby")) {
		return 10;
	}
	/* A size shorter than the text: only the first four characters count. */
	if (cvn_wrapper_registry_lookup(registry, "rubyists", 4) != entry) {
		return 11;
	}
	/* An alias. */
	if (!languageIs(cvn_wrapper_registry_lookup(registry, "node", 4), "nodejs")) {
		return 12;
	}
	/* A NULL size pointer: the characters come back, nothing is written. */
	language = cvn_wrapper_registry_entry_get_language(entry, NULL);
	if (language == NULL || memcmp(language, "ruby", 4) != 0) {
		return 13;
	}
	/* Unknown and empty names give the null entry, never NULL. */
	entry = cvn_wrapper_registry_lookup(registry, "perl", (size_t) -1);
	if (entry == NULL || !cvn_wrapper_registry_entry_is_null(entry) || !languageIs(entry, "")) {
		return 14;
	}
	entry = cvn_wrapper_registry_lookup(registry, "ruby", 0);
	if (entry == NULL || !cvn_wrapper_registry_entry_is_null(entry)) {
		return 15;
	}
	return 0;
}

int
runWrapperRegistryCTest(void) {
	CVN_WrapperRegistry *registry;
	int result;

	cvn_wrapper_registry_free(NULL);
	registry = cvn_wrapper_registry_new();
	if (registry == NULL) {
		return 1;
	}
	cvn_wrapper_registry_finalize(registry);
	result = checkLookups(registry);
	cvn_wrapper_registry_free(registry);
	return result;
}
