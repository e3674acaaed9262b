// SpawningKit::ErrorCategory: what kind of failure ended a spawn, with its
// text form (the vocabulary of the work directory's "category" file and of
// error reports) and the phrases the default error texts are made of.
//
// Plain values and pure functions; any thread.
#ifndef _CORVANE_SPAWNING_KIT_ERROR_CATEGORY_H_
#define _CORVANE_SPAWNING_KIT_ERROR_CATEGORY_H_

#include <exception>
#include <boost/cstdint.hpp>
#include <Core/SpawningKit/JourneyStep.h>
#include <StaticString.h>

namespace SpawningKit {

enum ErrorCategory: boost::uint32_t {
	INTERNAL_ERROR,
	FILE_SYSTEM_ERROR,
	OPERATING_SYSTEM_ERROR,
	IO_ERROR,
	TIMEOUT_ERROR,

	// What stringToErrorCategory() gives for a text that names no category.
	UNKNOWN_ERROR_CATEGORY
};

// The enumerator's name; "(invalid value)" for any value beyond
// UNKNOWN_ERROR_CATEGORY. The view is static.
StaticString errorCategoryToString(ErrorCategory category);
// Exact, case-sensitive match of the five names INTERNAL_ERROR to
// TIMEOUT_ERROR; anything else (also "UNKNOWN_ERROR_CATEGORY") gives
// UNKNOWN_ERROR_CATEGORY.
ErrorCategory stringToErrorCategory(const StaticString &text);

// "an I/O error", or "An I/O error" at the beginning of a sentence.
// UNKNOWN_ERROR_CATEGORY and out-of-range values are a bug: logged with
// "[BUG] Unsupported error category <n>", then abort.
StaticString getErrorCategoryPhraseWithIndefiniteArticle(ErrorCategory category,
	bool beginningOfSentence);

// The category of a spawn that failed at `failedStep` with `e`:
// - a file system failure (_isFileSystemError) is FILE_SYSTEM_ERROR, except
//   while talking to the preloader (_systemErrorIsActuallyIoError), where
//   every SystemException is IO_ERROR;
// - another SystemException is OPERATING_SYSTEM_ERROR;
// - IOException is IO_ERROR, TimeoutException TIMEOUT_ERROR;
// - anything else INTERNAL_ERROR.
ErrorCategory inferErrorCategoryFromAnotherException(const std::exception &e,
	JourneyStep failedStep);
// A FileSystemException, or a SystemException whose errno is ENOENT,
// ENAMETOOLONG, EEXIST or EACCES.
bool _isFileSystemError(const std::exception &e);
// True for the steps that talk to the preloader: connect, send the command,
// read the response.
bool _systemErrorIsActuallyIoError(JourneyStep failedStep);

} // namespace SpawningKit

#endif
