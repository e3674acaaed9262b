// The records a spawn-env-setupper run leaves in the work directory for the
// core: journey step states and times under response/steps/<step>/, and the
// error files under response/error/. Formats as the core's handshake reads
// them: plain text, no line end.
//
// Every write goes through the run's directory descriptors (WorkDirHandles)
// and only warns when it fails: a record that cannot be written never stops
// a run.
#ifndef _CORVANE_SPAWN_ENV_SETUPPER_RECORDS_H_
#define _CORVANE_SPAWN_ENV_SETUPPER_RECORDS_H_

#include <string>

#include <StaticString.h>
#include "Core/SpawningKit/ErrorCategory.h"
#include "Core/SpawningKit/JourneyStep.h"
#include "SpawnEnvSetupper/Context.h"

namespace SpawnEnvSetupper {

// Writes `name` in `dirFd` with mode 0644, replacing the file; on failure
// prints "Warning: <message>\n" on stderr and answers false.
// `displayPath` names the file in the message.
bool tryWriteFile(int dirFd, const char *name, const StaticString &content,
	const std::string &displayPath);

// The step's state file and begin_time_monotonic (monotonic seconds, six
// decimals).
void recordJourneyStepBegin(const Context &context, SpawningKit::JourneyStep step,
	SpawningKit::JourneyStepState state);
// The step's state file; begin_time_monotonic when the step has no begin
// time yet; end_time_monotonic.
void recordJourneyStepEnd(const Context &context, SpawningKit::JourneyStep step,
	SpawningKit::JourneyStepState state);

// response/error/category with the category's name.
void recordErrorCategory(const Context &context, SpawningKit::ErrorCategory category);
// response/error/summary, and advanced_problem_details too with the flag.
void recordErrorSummary(const Context &context, const std::string &summary,
	bool isAlsoAdvancedProblemDetails);
// Prints "Error: <summary>\n" on stderr, then recordErrorSummary().
void recordAndPrintErrorSummary(const Context &context, const std::string &summary,
	bool isAlsoAdvancedProblemDetails);
void recordAdvancedProblemDetails(const Context &context, const std::string &details);
void recordProblemDescriptionHTML(const Context &context, const std::string &html);
void recordSolutionDescriptionHTML(const Context &context, const std::string &html);

// "<the system's text for e> (errno=<e>)", as summaries end.
std::string errnoSuffix(int e);

// Texts of one fatal failure. Empty HTML texts are not recorded.
struct Failure {
	SpawningKit::ErrorCategory category;
	std::string summary;
	bool summaryIsAlsoAdvancedProblemDetails;
	std::string problemDescriptionHTML;
	std::string solutionDescriptionHTML;

	Failure(SpawningKit::ErrorCategory category, const std::string &summary)
		: category(category),
		  summary(summary),
		  summaryIsAlsoAdvancedProblemDetails(true)
		{ }
};

// The failure pattern: the context's step errored, the category, the summary
// printed and recorded, the HTML texts; then exit(1).
[[noreturn]] void fail(const Context &context, const Failure &failure);
[[noreturn]] void fail(const Context &context, SpawningKit::ErrorCategory category,
	const std::string &summary);

} // namespace SpawnEnvSetupper

#endif
