/*
 * The application type detector for C callers (the web-server module).
 * Nothing in the agent executable calls these functions.
 *
 * The caller owns everything: a detector from cvn_app_type_detector_new()
 * is freed with cvn_app_type_detector_free(); a result lives in memory the
 * caller reserves (cvn_app_type_detector_result_get_object_size() bytes,
 * aligned as malloc() aligns) between _result_init() and _result_deinit().
 * A result's entry points into the registry, which must outlive it and the
 * detector. A detector is for one thread at a time. No function lets an
 * exception out: the two check functions report failures in an HC_Error
 * record and leave a null result; on success they leave the record alone.
 */
#ifndef _CORVANE_APP_TYPE_DETECTOR_C_BINDINGS_H_
#define _CORVANE_APP_TYPE_DETECTOR_C_BINDINGS_H_

#include <stddef.h>

#include <Exceptions.h>
#include <WrapperRegistry/CBindings.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CVN_AppTypeDetector CVN_AppTypeDetector;
typedef struct CVN_AppTypeDetectorResult CVN_AppTypeDetectorResult;

/* The number of bytes to reserve for one result object. */
size_t cvn_app_type_detector_result_get_object_size(void);
/* Constructs a null result in `memory` and returns it. */
CVN_AppTypeDetectorResult *cvn_app_type_detector_result_init(void *memory);
/* Destroys the result; the memory stays the caller's. */
void cvn_app_type_detector_result_deinit(CVN_AppTypeDetectorResult *result);
/* 1 when the result names neither an entry nor a start command, else 0. */
int cvn_app_type_detector_result_is_null(const CVN_AppTypeDetectorResult *result);
/* The wrapper registry entry, or NULL. */
const CVN_WrapperRegistryEntry *cvn_app_type_detector_result_get_wrapper_registry_entry(
	const CVN_AppTypeDetectorResult *result);
void cvn_app_type_detector_result_set_wrapper_registry_entry(
	CVN_AppTypeDetectorResult *result, const CVN_WrapperRegistryEntry *entry);
/* The start command, NUL-terminated ("" when unset), valid until the result
 * changes; its length goes to `*size` when `size` is not NULL. */
const char *cvn_app_type_detector_result_get_app_start_command(
	const CVN_AppTypeDetectorResult *result, size_t *size);

/* A detector over a finalized registry, with its own stat cache, no locking
 * and `throttle_rate` seconds; NULL when memory runs out. */
CVN_AppTypeDetector *cvn_app_type_detector_new(const CVN_WrapperRegistry *registry,
	unsigned int throttle_rate);
/* Destroys the detector; NULL is ignored. */
void cvn_app_type_detector_free(CVN_AppTypeDetector *detector);
void cvn_app_type_detector_set_throttle_rate(CVN_AppTypeDetector *detector,
	unsigned int throttle_rate);

/* Detects the application whose document root is given (its parent
 * directory is the application root), resolving one level of symbolic link
 * first when `resolve_first_symlink` is non-zero. The outcome goes to
 * `result`; a failure goes to `error` and leaves a null result. */
void cvn_app_type_detector_check_document_root(CVN_AppTypeDetector *detector,
	CVN_AppTypeDetectorResult *result, const char *document_root,
	unsigned int len, int resolve_first_symlink, HC_Error *error);
/* The same for an application root. */
void cvn_app_type_detector_check_app_root(CVN_AppTypeDetector *detector,
	CVN_AppTypeDetectorResult *result, const char *app_root, unsigned int len,
	HC_Error *error);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* _CORVANE_APP_TYPE_DETECTOR_C_BINDINGS_H_ */
