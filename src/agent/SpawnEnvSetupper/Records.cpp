/*
 * Turns steps, states, categories and texts into small files, all written through tryWriteFile(),
 * which makes a warning out of a file system exception. Step records go through the descriptor of
 * the step's directory and error records through that of the error directory; the paths built
 * beside them serve as display names. fail() combines these writers into the end of a run.
 */
#include "SpawnEnvSetupper/Records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <Exceptions.h>
#include <SystemTools/SystemTime.h>

namespace SpawnEnvSetupper {

using namespace SpawningKit;

namespace {

std::string
stepPath(const Context &context, JourneyStep step, const char *name) {
	return context.workDir + "/response/steps/" + journeyStepToStringLowerCase(step)
		+ "/" + name;
}

void
writeStepFile(const Context &context, JourneyStep step, const char *name,
	const StaticString &content)
{
	tryWriteFile(context.dirs.stepDir(step), name, content, stepPath(context, step, name));
}

std::string
monotonicSecondsNow() {
	char buffer[64];
	double usec = SystemTime::getMonotonicUsecWithGranularity<SystemTime::GRAN_10MSEC>();
	// Microseconds become seconds with six decimals: 12340000 gives "12.340000".
	snprintf(buffer, sizeof(buffer), "%f", usec / 1000000.0);
	return buffer;
}

void
writeErrorFile(const Context &context, const char *name, const StaticString &content) {
	tryWriteFile(context.dirs.errorDir, name, content,
		context.workDir + "/response/error/" + name);
}

} // anonymous namespace

bool
tryWriteFile(int dirFd, const char *name, const StaticString &content,
	const std::string &displayPath)
{
	try {
		writeFileAt(dirFd, name, content, displayPath);
		return true;
	} catch (const FileSystemException &e) {
		// Only FileSystemException becomes a warning; another kind of exception passes on to the
		// caller.
		fprintf(stderr, "Warning: %s\n", e.what());
		return false;
	}
}

void
recordJourneyStepBegin(const Context &context, JourneyStep step, JourneyStepState state) {
	writeStepFile(context, step, "state", journeyStepStateToString(state));
	writeStepFile(context, step, "begin_time_monotonic", monotonicSecondsNow());
}

void
recordJourneyStepEnd(const Context &context, JourneyStep step, JourneyStepState state) {
	writeStepFile(context, step, "state", journeyStepStateToString(state));
	int dirFd = context.dirs.stepDir(step);
	// A step can end without ever having begun, such as the shell step when the before run
	// executed the agent directly. Either kind of begin file counts and is left as it is;
	// otherwise the current time is filled in, so the step gets a begin time next to its end time
	// and a duration of about zero.
	if (!existsAt(dirFd, "begin_time") && !existsAt(dirFd, "begin_time_monotonic")) {
		writeStepFile(context, step, "begin_time_monotonic", monotonicSecondsNow());
	}
	writeStepFile(context, step, "end_time_monotonic", monotonicSecondsNow());
}

void
recordErrorCategory(const Context &context, ErrorCategory category) {
	writeErrorFile(context, "category", errorCategoryToString(category));
}

void
recordErrorSummary(const Context &context, const std::string &summary,
	bool isAlsoAdvancedProblemDetails)
{
	writeErrorFile(context, "summary", summary);
	if (isAlsoAdvancedProblemDetails) {
		recordAdvancedProblemDetails(context, summary);
	}
}

void
recordAndPrintErrorSummary(const Context &context, const std::string &summary,
	bool isAlsoAdvancedProblemDetails)
{
	fprintf(stderr, "Error: %s\n", summary.c_str());
	recordErrorSummary(context, summary, isAlsoAdvancedProblemDetails);
}

void
recordAdvancedProblemDetails(const Context &context, const std::string &details) {
	writeErrorFile(context, "advanced_problem_details", details);
}

void
recordProblemDescriptionHTML(const Context &context, const std::string &html) {
	writeErrorFile(context, "problem_description.html", html);
}

void
recordSolutionDescriptionHTML(const Context &context, const std::string &html) {
	writeErrorFile(context, "solution_description.html", html);
}

std::string
errnoSuffix(int e) {
	// Takes a saved errno instead of reading the global one, which calls in between may have
	// changed. On Linux, 2 gives "No such file or directory (errno=2)".
	return std::string(strerror(e)) + " (errno=" + std::to_string(e) + ")";
}

void
fail(const Context &context, const Failure &failure) {
	// The run's own step is marked here. A failed exec is charged to the next step instead, which
	// is why execNextCommand() writes its records itself.
	recordJourneyStepEnd(context, context.step, STEP_ERRORED);
	recordErrorCategory(context, failure.category);
	recordAndPrintErrorSummary(context, failure.summary,
		failure.summaryIsAlsoAdvancedProblemDetails);
	if (!failure.problemDescriptionHTML.empty()) {
		recordProblemDescriptionHTML(context, failure.problemDescriptionHTML);
	}
	if (!failure.solutionDescriptionHTML.empty()) {
		recordSolutionDescriptionHTML(context, failure.solutionDescriptionHTML);
	}
	// exit() does not unwind the stack, so destructors of the callers' local objects do not run.
	exit(1);
}

void
fail(const Context &context, ErrorCategory category, const std::string &summary) {
	// Failure's constructor sets the flag, so the summary is also recorded as the advanced problem
	// details; the HTML texts stay empty and are not written.
	fail(context, Failure(category, summary));
}

} // namespace SpawnEnvSetupper
