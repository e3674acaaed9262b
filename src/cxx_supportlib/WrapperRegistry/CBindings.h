/*
 * The wrapper registry for C callers (the web-server module). Nothing in the
 * agent executable calls these functions.
 *
 * A registry is an opaque handle owned by the caller, who frees it with
 * cvn_wrapper_registry_free(). An entry points into its registry and lives
 * as long as the registry. Like the C++ registry, a handle must be finalized
 * before any lookup and may then be read from several threads at once.
 * No function lets an exception out.
 */
#ifndef _CORVANE_WRAPPER_REGISTRY_C_BINDINGS_H_
#define _CORVANE_WRAPPER_REGISTRY_C_BINDINGS_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CVN_WrapperRegistry CVN_WrapperRegistry;
typedef struct CVN_WrapperRegistryEntry CVN_WrapperRegistryEntry;

/* A new registry holding the built-in languages, not yet finalized; NULL
 * when memory cannot be allocated. */
CVN_WrapperRegistry *cvn_wrapper_registry_new(void);
/* Destroys the registry; NULL is ignored. */
void cvn_wrapper_registry_free(CVN_WrapperRegistry *registry);
/* Makes the registry read-only. REQUIRES: not finalized yet. */
void cvn_wrapper_registry_finalize(CVN_WrapperRegistry *registry);

/* The entry for the language or alias `name` of `size` characters; a size
 * of (size_t) -1 means that `name` is NUL-terminated. Never NULL: an unknown
 * name gives the null entry. REQUIRES: a finalized registry. */
const CVN_WrapperRegistryEntry *cvn_wrapper_registry_lookup(
	const CVN_WrapperRegistry *registry, const char *name, size_t size);

/* 1 for the null entry, else 0. */
int cvn_wrapper_registry_entry_is_null(const CVN_WrapperRegistryEntry *entry);
/* The characters of the entry's language, not NUL-terminated by contract;
 * their count goes to `*size` when `size` is not NULL. */
const char *cvn_wrapper_registry_entry_get_language(
	const CVN_WrapperRegistryEntry *entry, size_t *size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* _CORVANE_WRAPPER_REGISTRY_C_BINDINGS_H_ */
