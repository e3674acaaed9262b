/*
 * Names error categories, reads them back, and derives a category from an exception and the step
 * that failed. One table, indexed by the category's value, serves both directions of the name
 * conversion and the phrases, so its rows must stay in the order of the enumerators.
 */
#include <cerrno>
#include <Core/SpawningKit/ErrorCategory.h>
#include <Exceptions.h>
#include <LoggingKit/Logging.h>

namespace SpawningKit {

namespace {

struct CategoryTexts {
	const char *name;
	const char *phrase;
	const char *capitalizedPhrase;
};

// Indexed by ErrorCategory up to TIMEOUT_ERROR.
const CategoryTexts CATEGORY_TEXTS[] = {
	{ "INTERNAL_ERROR", "an internal error", "An internal error" },
	{ "FILE_SYSTEM_ERROR", "a file system error", "A file system error" },
	{ "OPERATING_SYSTEM_ERROR", "an operating system error", "An operating system error" },
	{ "IO_ERROR", "an I/O error", "An I/O error" },
	{ "TIMEOUT_ERROR", "a timeout error", "A timeout error" }
};

// The five rows make this 5, which is also the value of UNKNOWN_ERROR_CATEGORY. A new category
// therefore needs its row at the matching place, with UNKNOWN_ERROR_CATEGORY kept after it.
const unsigned int CATEGORY_COUNT = sizeof(CATEGORY_TEXTS) / sizeof(CATEGORY_TEXTS[0]);

} // namespace

StaticString
errorCategoryToString(ErrorCategory category) {
	if (category < CATEGORY_COUNT) {
		return CATEGORY_TEXTS[category].name;
	} else if (category == UNKNOWN_ERROR_CATEGORY) {
		return "UNKNOWN_ERROR_CATEGORY";
	} else {
		return "(invalid value)";
	}
}

ErrorCategory
stringToErrorCategory(const StaticString &text) {
	for (unsigned int i = 0; i < CATEGORY_COUNT; i++) {
		if (text == CATEGORY_TEXTS[i].name) {
			return (ErrorCategory) i;
		}
	}
	return UNKNOWN_ERROR_CATEGORY;
}

StaticString
getErrorCategoryPhraseWithIndefiniteArticle(ErrorCategory category,
	bool beginningOfSentence)
{
	// Checked before the table is indexed: UNKNOWN_ERROR_CATEGORY has no row and would read past
	// the end.
	if (category >= CATEGORY_COUNT) {
		P_BUG("Unsupported error category " << (unsigned int) category);
	}
	const CategoryTexts &texts = CATEGORY_TEXTS[category];
	return beginningOfSentence ? texts.capitalizedPhrase : texts.phrase;
}

bool
_isFileSystemError(const std::exception &e) {
	if (dynamic_cast<const FileSystemException *>(&e) != nullptr) {
		return true;
	}
	const SystemException *sysEx = dynamic_cast<const SystemException *>(&e);
	if (sysEx == nullptr) {
		return false;
	}
	int code = sysEx->code();
	return code == ENOENT || code == ENAMETOOLONG || code == EEXIST || code == EACCES;
}

bool
_systemErrorIsActuallyIoError(JourneyStep failedStep) {
	return failedStep == SPAWNING_KIT_CONNECT_TO_PRELOADER
		|| failedStep == SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER
		|| failedStep == SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER;
}

ErrorCategory
inferErrorCategoryFromAnotherException(const std::exception &e,
	JourneyStep failedStep)
{
	if (dynamic_cast<const SystemException *>(&e) != nullptr) {
		// The step is tested before the errno. ENOENT while connecting to the preloader is thus
		// IO_ERROR, while at SPAWNING_KIT_FORK_SUBPROCESS it is FILE_SYSTEM_ERROR and ENOMEM there
		// is OPERATING_SYSTEM_ERROR.
		if (_systemErrorIsActuallyIoError(failedStep)) {
			return IO_ERROR;
		} else if (_isFileSystemError(e)) {
			return FILE_SYSTEM_ERROR;
		} else {
			return OPERATING_SYSTEM_ERROR;
		}
	} else if (dynamic_cast<const IOException *>(&e) != nullptr) {
		return IO_ERROR;
	} else if (dynamic_cast<const TimeoutException *>(&e) != nullptr) {
		return TIMEOUT_ERROR;
	} else {
		return INTERNAL_ERROR;
	}
}

} // namespace SpawningKit
