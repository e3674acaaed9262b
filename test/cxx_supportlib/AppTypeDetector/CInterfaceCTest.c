/* The detector's and the registry's C interfaces, used from C as the
 * web-server module does. Returns 0 on success, or the number of the failed
 * check. */
#include <stdlib.h>
#include <string.h>

#include <AppTypeDetector/CBindings.h>

static int
textIs(const char *text, size_t size, const char *expected) {
	return text != NULL && size == strlen(expected) && memcmp(text, expected, size) == 0;
}

static int
entryIs(const CVN_AppTypeDetectorResult *result, const char *language) {
	const CVN_WrapperRegistryEntry *entry =
		cvn_app_type_detector_result_get_wrapper_registry_entry(result);
	size_t size;
	const char *text;
	if (entry == NULL) {
		return 0;
	}
	text = cvn_wrapper_registry_entry_get_language(entry, &size);
	return textIs(text, size, language);
}

static int
checkResultObject(CVN_AppTypeDetectorResult *result, const CVN_WrapperRegistry *registry) {
	const CVN_WrapperRegistryEntry *node = cvn_wrapper_registry_lookup(registry, "node", 4);
	size_t size = 99;
	const char *command;

	if (!cvn_app_type_detector_result_is_null(result)
		|| cvn_app_type_detector_result_get_wrapper_registry_entry(result) != NULL)
	{
		return 20;
	}
	command = cvn_app_type_detector_result_get_app_start_command(result, &size);
	if (!textIs(command, size, "") || command[0] != '\0') {
		return 21;
	}
	cvn_app_type_detector_result_set_wrapper_registry_entry(result, node);
	if (cvn_app_type_detector_result_is_null(result) || !entryIs(result, "nodejs")) {
		return 22;
	}
	cvn_app_type_detector_result_set_wrapper_registry_entry(result, NULL);
	return cvn_app_type_detector_result_is_null(result) ? 0 : 23;
}

/* `rubyRootPlus` is a Ruby application root followed by one extra
 * character, which the length given leaves out. */
static int
checkDetections(CVN_AppTypeDetector *detector, CVN_AppTypeDetectorResult *result,
	const char *rubyRootPlus, const char *commandRoot, const char *linkedDocumentRoot)
{
	HC_Error error;
	size_t size;
	const char *command;

	hc_error_init(&error);
	cvn_app_type_detector_check_app_root(detector, result, rubyRootPlus,
		(unsigned int) strlen(rubyRootPlus) - 1, &error);
	if (error.message != NULL || !entryIs(result, "ruby")) {
		return 30;
	}

	cvn_app_type_detector_check_app_root(detector, result, commandRoot,
		(unsigned int) strlen(commandRoot), &error);
	command = cvn_app_type_detector_result_get_app_start_command(result, &size);
	if (error.message != NULL || !textIs(command, size, "./start --fast")
		|| cvn_app_type_detector_result_get_wrapper_registry_entry(result) != NULL)
	{
		return 31;
	}
	/* A NULL size pointer. */
	command = cvn_app_type_detector_result_get_app_start_command(result, NULL);
	if (strcmp(command, "./start --fast") != 0) {
		return 32;
	}

	/* The link leads to the Ruby root's "public"; without resolving, the
	 * link's own parent holds nothing. */
	cvn_app_type_detector_check_document_root(detector, result, linkedDocumentRoot,
		(unsigned int) strlen(linkedDocumentRoot), 1, &error);
	if (error.message != NULL || !entryIs(result, "ruby")) {
		return 33;
	}
	cvn_app_type_detector_check_document_root(detector, result, linkedDocumentRoot,
		(unsigned int) strlen(linkedDocumentRoot), 0, &error);
	if (error.message != NULL || !cvn_app_type_detector_result_is_null(result)) {
		return 34;
	}
	return 0;
}

/* The message must equal `expected`, or only begin with it when `prefixOnly`. */
static int
messageIs(const char *message, const char *expected, int prefixOnly) {
	if (message == NULL) {
		return 0;
	} else if (prefixOnly) {
		return strncmp(message, expected, strlen(expected)) == 0;
	} else {
		return strcmp(message, expected) == 0;
	}
}

static int
checkFailure(CVN_AppTypeDetector *detector, CVN_AppTypeDetectorResult *result,
	const char *rubyRootPlus, const char *brokenRoot, const char *expectedMessage,
	int prefixOnly)
{
	HC_Error error;
	int failed = 0;

	hc_error_init(&error);
	/* A result holding an entry first, so that resetting it shows. */
	cvn_app_type_detector_check_app_root(detector, result, rubyRootPlus,
		(unsigned int) strlen(rubyRootPlus) - 1, &error);
	cvn_app_type_detector_check_app_root(detector, result, brokenRoot,
		(unsigned int) strlen(brokenRoot), &error);
	if (!cvn_app_type_detector_result_is_null(result)) {
		failed = 40;
	} else if (!messageIs(error.message, expectedMessage, prefixOnly)) {
		failed = 41;
	} else if (error.errnoCode != -1) {
		failed = 42;
	}
	hc_error_destroy(&error);
	return failed;
}

/* `brokenRoot` holds a Corvanefile.json with a key of the wrong type,
 * `malformedRoot` one that is no JSON: both fail with the message given, the
 * second's beginning with `malformedMessage` when `malformedPrefixOnly`. */
int
runAppTypeDetectorCTest(const char *rubyRootPlus, const char *commandRoot,
	const char *linkedDocumentRoot, const char *brokenRoot, const char *expectedMessage,
	const char *malformedRoot, const char *malformedMessage, int malformedPrefixOnly)
{
	CVN_WrapperRegistry *registry;
	CVN_AppTypeDetector *detector;
	CVN_AppTypeDetectorResult *result;
	void *memory;
	int failed;

	registry = cvn_wrapper_registry_new();
	if (registry == NULL) {
		return 1;
	}
	cvn_wrapper_registry_finalize(registry);
	detector = cvn_app_type_detector_new(registry, 1);
	memory = malloc(cvn_app_type_detector_result_get_object_size());
	if (detector == NULL || memory == NULL) {
		return 2;
	}
	cvn_app_type_detector_set_throttle_rate(detector, 0);
	result = cvn_app_type_detector_result_init(memory);

	failed = checkResultObject(result, registry);
	if (failed == 0) {
		failed = checkDetections(detector, result, rubyRootPlus, commandRoot,
			linkedDocumentRoot);
	}
	if (failed == 0) {
		failed = checkFailure(detector, result, rubyRootPlus, brokenRoot, expectedMessage, 0);
	}
	if (failed == 0) {
		failed = checkFailure(detector, result, rubyRootPlus, malformedRoot,
			malformedMessage, malformedPrefixOnly);
		if (failed != 0) {
			failed += 10;
		}
	}

	cvn_app_type_detector_result_deinit(result);
	free(memory);
	cvn_app_type_detector_free(detector);
	cvn_app_type_detector_free(NULL);
	cvn_wrapper_registry_free(registry);
	return failed;
}
