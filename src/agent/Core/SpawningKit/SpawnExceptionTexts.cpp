// Assembling the default texts of a spawn error from DefaultErrorTexts.
#include <Core/SpawningKit/DefaultErrorTexts.h>
#include <Core/SpawningKit/Exceptions.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>

namespace SpawningKit {

namespace {

ProblemSentence::JourneyKind
journeyKindOf(const Journey &journey) {
	// Journey types other than START_PRELOADER all get the process-spawn wording.
	return journey.getType() == START_PRELOADER
		? ProblemSentence::PRELOADER_START
		: ProblemSentence::PROCESS_SPAWN;
}

bool
usesExternalWrapper(const Config &config) {
	// A generic app has no wrapper to blame, so genericApp is tested first and the other two flags
	// do not count for it.
	return !config.genericApp && config.startsUsingWrapper
		&& config.wrapperSuppliedByThirdParty;
}

// The heading ends with an opened pre element, which the caller has to close after the escaped
// details. TIMEOUT_ERROR has no case because the problem description for a timeout passes empty
// details, so no heading is requested.
const char *
errorDetailsHeading(ErrorCategory category) {
	switch (category) {
	case INTERNAL_ERROR:
	case FILE_SYSTEM_ERROR:
		return "<p>Error details:</p><pre>";
	case IO_ERROR:
		return "<p>The error reported by the I/O layer is:</p><pre>";
	case OPERATING_SYSTEM_ERROR:
		return "<p>The error reported by the operating system is:</p><pre>";
	default:
		P_BUG("Expected category to be 2, got " << (unsigned int) category);
		return "";
	}
}

std::string
createTimeoutSolution(const Journey &journey, const Config &config) {
	JourneyStep step = journey.getFirstFailedStep();
	std::string result = TIMEOUT_SOLUTION_BEFORE_TIMEOUT;
	// The configuration holds milliseconds and the reader is shown seconds, so 90000 appears as
	// 90.
	result.append(toString(config.startTimeoutMsec / 1000));
	result.append(TIMEOUT_SOLUTION_AFTER_TIMEOUT);
	// Only these two steps add specific advice; a timeout in another step gets just the opening
	// and closing texts.
	if (step == SUBPROCESS_OS_SHELL) {
		result.append(TIMEOUT_SOLUTION_OS_SHELL);
	} else if (step == SUBPROCESS_APP_LOAD_OR_EXEC) {
		// The Node.js hint is extra: such an app also gets the general advice on a stuck app that
		// follows.
		if (config.appType == "nodejs") {
			result.append(TIMEOUT_SOLUTION_NODEJS_BEFORE_LINK);
			result.append(REVERSE_PORT_BINDING_PAGE_URL);
			result.append(TIMEOUT_SOLUTION_NODEJS_AFTER_LINK);
		}
		result.append(TIMEOUT_SOLUTION_APP_STUCK);
	}
	result.append(TIMEOUT_SOLUTION_STILL_NO_LUCK);
	return result;
}

} // namespace

std::string
SpawnException::createDefaultSummary(ErrorCategory category,
	const Journey &journey, const StaticString &errorMessage)
{
	std::string result;
	ProblemSentence::JourneyKind kind = journeyKindOf(journey);
	// A timeout summary depends on the kind of journey alone. Other categories also name the step
	// that failed, through the ending that is looked up.
	if (category == TIMEOUT_ERROR) {
		result = kind == ProblemSentence::PRELOADER_START
			? TIMEOUT_SUMMARY_PRELOADER_START
			: TIMEOUT_SUMMARY_PROCESS_SPAWN;
	} else {
		// True is passed because the phrase opens the sentence here; in the problem description it
		// follows other words and gets false.
		result = getErrorCategoryPhraseWithIndefiniteArticle(category, true);
		result.append(findSummaryEnding(kind, journey.getFirstFailedStep()));
	}
	// A full stop is added only without a message; otherwise the text ends exactly as the message
	// does.
	if (errorMessage.empty()) {
		result.append(".");
	} else {
		result.append(": ");
		result.append(errorMessage.data(), errorMessage.size());
	}
	return result;
}

std::string
SpawnException::createDefaultAdvancedProblemDetails(const std::exception &e) {
	// Casting a pointer gives null for other exception types instead of throwing, so those fall
	// back to what() without a backtrace.
	const qel::tracable_exception *te =
		dynamic_cast<const qel::tracable_exception *>(&e);
	if (te == nullptr) {
		return e.what();
	}
	return std::string(e.what()) + "\n" + te->backtrace();
}

std::string
SpawnException::createDefaultProblemDescription(ErrorCategory category,
	const Journey &journey, const Config &config,
	const StaticString &advancedProblemDetails,
	const StaticString &stdoutAndErrData)
{
	if (category == TIMEOUT_ERROR) {
		// No error message for a timeout, only the output.
		return wrapInParaAndMaybeAddErrorMessages(TIMEOUT_PROBLEM_SENTENCE,
			category, StaticString(), stdoutAndErrData);
	}
	const ProblemSentence *sentence = findProblemSentence(journeyKindOf(journey),
		journey.getFirstFailedStep(), usesExternalWrapper(config));
	std::string text = sentence->opening;
	text.append(getErrorCategoryPhraseWithIndefiniteArticle(category, false));
	text.append(sentence->ending);
	return wrapInParaAndMaybeAddErrorMessages(text, category,
		advancedProblemDetails, stdoutAndErrData);
}

std::string
SpawnException::createDefaultSolutionDescription(ErrorCategory category,
	const Journey &journey, const Config &config)
{
	switch (category) {
	case INTERNAL_ERROR:
		return std::string(INTERNAL_ERROR_SOLUTION_BEFORE_LINK)
			+ SUPPORT_PAGE_URL + INTERNAL_ERROR_SOLUTION_AFTER_LINK;
	case FILE_SYSTEM_ERROR:
		return FILE_SYSTEM_ERROR_SOLUTION;
	case OPERATING_SYSTEM_ERROR:
	case IO_ERROR:
		return OS_OR_IO_ERROR_SOLUTION;
	case TIMEOUT_ERROR:
		return createTimeoutSolution(journey, config);
	default:
		return UNKNOWN_CATEGORY_SOLUTION;
	}
}

std::string
SpawnException::wrapInParaAndMaybeAddErrorMessages(const StaticString &text,
	ErrorCategory category, const StaticString &advancedProblemDetails,
	const StaticString &stdoutAndErrData)
{
	// The text goes in unescaped and gets its full stop here, so callers must pass trusted wording
	// without final punctuation: "X" becomes "<p>X.</p>". Details and process output can hold
	// arbitrary characters and are therefore escaped below.
	std::string result = "<p>" + text + ".</p>";
	if (!advancedProblemDetails.empty()) {
		result.append(errorDetailsHeading(category));
		result.append(escapeHTML(advancedProblemDetails));
		result.append("</pre>");
	}
	// Output is added whatever the category, which makes it the only evidence shown for a timeout.
	if (!stdoutAndErrData.empty()) {
		result.append("<p>The stdout/stderr output of the subprocess so far is:</p><pre>");
		result.append(escapeHTML(stdoutAndErrData));
		result.append("</pre>");
	}
	return result;
}

} // namespace SpawningKit
