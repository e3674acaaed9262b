// The sentences from which a spawn error's default problem description is
// made: one opening and one ending per journey kind, first failed step and
// wrapper kind. The texts are the system's own and kept byte for byte,
// with their quirks. Static data; any thread.
#ifndef _CORVANE_SPAWNING_KIT_DEFAULT_ERROR_TEXTS_H_
#define _CORVANE_SPAWNING_KIT_DEFAULT_ERROR_TEXTS_H_

#include <Core/SpawningKit/JourneyStep.h>

namespace SpawningKit {

struct ProblemSentence {
	enum JourneyKind { PRELOADER_START, PROCESS_SPAWN };
	enum WrapperKind { ANY_WRAPPER, EXTERNAL_WRAPPER, INTERNAL_WRAPPER };

	JourneyKind journeyKind;
	JourneyStep step;
	WrapperKind wrapperKind;
	// The sentence is opening + the lower-case category phrase + ending.
	const char *opening;
	const char *ending;
};

// The row for the journey kind, first failed step and wrapper kind; a
// sentence of the same form for steps without a row of their own. Never
// null.
const ProblemSentence *findProblemSentence(ProblemSentence::JourneyKind journeyKind,
	JourneyStep step, bool externalWrapper);

// The ending of the default summary after the capitalised category phrase
// (" occurred while ..."); never null.
const char *findSummaryEnding(ProblemSentence::JourneyKind journeyKind,
	JourneyStep step);

// Pieces of the default texts for timeouts and of the solutions.
extern const char TIMEOUT_SUMMARY_PRELOADER_START[];
extern const char TIMEOUT_SUMMARY_PROCESS_SPAWN[];
extern const char TIMEOUT_PROBLEM_SENTENCE[];
extern const char INTERNAL_ERROR_SOLUTION_BEFORE_LINK[];
extern const char INTERNAL_ERROR_SOLUTION_AFTER_LINK[];
extern const char FILE_SYSTEM_ERROR_SOLUTION[];
extern const char OS_OR_IO_ERROR_SOLUTION[];
extern const char UNKNOWN_CATEGORY_SOLUTION[];
extern const char TIMEOUT_SOLUTION_BEFORE_TIMEOUT[];
extern const char TIMEOUT_SOLUTION_AFTER_TIMEOUT[];
extern const char TIMEOUT_SOLUTION_OS_SHELL[];
extern const char TIMEOUT_SOLUTION_NODEJS_BEFORE_LINK[];
extern const char TIMEOUT_SOLUTION_NODEJS_AFTER_LINK[];
extern const char TIMEOUT_SOLUTION_APP_STUCK[];
extern const char TIMEOUT_SOLUTION_STILL_NO_LUCK[];

// The program's support page and its page on reverse port binding of
// Node.js applications.
extern const char SUPPORT_PAGE_URL[];
extern const char REVERSE_PORT_BINDING_PAGE_URL[];

} // namespace SpawningKit

#endif
