// SpawningKit::SpawnException: the one error of a failed spawn. It says what
// went wrong (the category), where (the journey, with at least one errored
// step), for which application (its own copy of the spawn configuration),
// a one-line summary, HTML texts about the problem and its solution, the
// output of the process and diagnostics of the core, the preloader and the
// new process.
//
// Built on the spawning thread at the point of failure, filled through the
// setters, finalize()d exactly once and thrown by value; afterwards
// read-only and shared by copy or under the pool lock. Copies copy every
// field, the backtrace included. The configuration copy owns its texts, so
// the exception outlives the spawn's options and work directory.
#ifndef _CORVANE_SPAWNING_KIT_EXCEPTIONS_H_
#define _CORVANE_SPAWNING_KIT_EXCEPTIONS_H_

#include <exception>
#include <string>
#include <sys/types.h>
#include <boost/cstdint.hpp>
#include <json/json.h>

#include <Core/SpawningKit/Config.h>
#include <Core/SpawningKit/ErrorCategory.h>
#include <Core/SpawningKit/Journey.h>
#include <DataStructures/StringKeyTable.h>
#include <StaticString.h>
#include <qel/tracable_exception.h>

namespace SpawningKit {

class SpawnException: public qel::tracable_exception {
public:
	// The diagnostics of one process.
	struct EnvDump {
		// -1 when unknown.
		pid_t pid;
		std::string envvars;
		std::string userInfo;
		std::string ulimits;

		EnvDump()
			: pid(-1)
			{ }
	};

	typedef StringKeyTable<std::string> Annotations;

private:
	ErrorCategory category;
	Journey journey;
	Config config;

	std::string summary;
	std::string advancedProblemDetails;
	std::string problemDescription;
	std::string solutionDescription;
	std::string stdoutAndErrData;
	std::string id;
	// Set by the pool, see setNextAttemptTime() and setRepeated().
	boost::uint64_t nextAttemptTime;
	bool repeated;

	EnvDump parentProcessEnvDump;
	EnvDump preloaderEnvDump;
	EnvDump subprocessEnvDump;
	std::string systemMetrics;
	Annotations annotations;

	void copyConfig(const Config *config);
	void gatherParentProcessDiagnostics();
	void gatherSystemMetrics();
	Json::Value annotationsAsJson() const;
	static Json::Value envDumpAsJson(const EnvDump &dump, bool withPid);

public:
	// Copies `_journey` and `*config` (interning the copy's texts). All texts
	// empty, every pid -1.
	// REQUIRES: `_journey` has an errored step (assertion
	// "_journey.getFirstFailedStep() != UNKNOWN_JOURNEY_STEP"); config given.
	SpawnException(ErrorCategory category, const Journey &_journey,
		const Config *config);
	// The same for a step that failed with `e`: the category inferred from
	// it, the default summary with its message, and its message and
	// backtrace as the advanced problem details.
	SpawnException(const std::exception &e, const Journey &_journey,
		const Config *config);
	virtual ~SpawnException() noexcept;

	// The summary's characters.
	virtual const char *what() const noexcept;

	// Fills in the default summary, problem and solution texts where none
	// were set, then the core's own diagnostics (pid, environment, "id -a",
	// "ulimit -a") and the system metrics. Runs two child processes and
	// waits for them (killed when the thread is interrupted). Never throws
	// for a command that cannot run or metrics that cannot be read: an
	// "Error: ..." text takes the output's place. Call exactly once before
	// throwing. Returns *this.
	SpawnException &finalize();

	ErrorCategory getErrorCategory() const { return category; }
	const Journey &getJourney() const { return journey; }
	const Config &getConfig() const { return config; }

	const std::string &getSummary() const { return summary; }
	void setSummary(const std::string &value) { summary = value; }
	const std::string &getAdvancedProblemDetails() const { return advancedProblemDetails; }
	void setAdvancedProblemDetails(const std::string &value) { advancedProblemDetails = value; }
	const std::string &getProblemDescriptionHTML() const { return problemDescription; }
	void setProblemDescriptionHTML(const std::string &value) { problemDescription = value; }
	const std::string &getSolutionDescriptionHTML() const { return solutionDescription; }
	void setSolutionDescriptionHTML(const std::string &value) { solutionDescription = value; }
	const std::string &getStdoutAndErrData() const { return stdoutAndErrData; }
	void setStdoutAndErrData(const std::string &value) { stdoutAndErrData = value; }
	const std::string &getId() const { return id; }
	void setId(const std::string &value) { id = value; }
	// When the pool will try to spawn the application again (wall clock,
	// microseconds since the epoch); 0: not known. The error pages tell it.
	boost::uint64_t getNextAttemptTime() const { return nextAttemptTime; }
	void setNextAttemptTime(boost::uint64_t usec) { nextAttemptTime = usec; }
	// A copy handed to a request that came while the pool backed off from
	// spawning after this failure: no spawn was attempted for that request,
	// and the failure was logged once already.
	bool isRepeated() const { return repeated; }
	void setRepeated(bool value) { repeated = value; }

	const std::string &getParentProcessEnvvars() const { return parentProcessEnvDump.envvars; }
	const std::string &getParentProcessUserInfo() const { return parentProcessEnvDump.userInfo; }
	const std::string &getParentProcessUlimits() const { return parentProcessEnvDump.ulimits; }

	pid_t getPreloaderPid() const { return preloaderEnvDump.pid; }
	void setPreloaderPid(pid_t pid) { preloaderEnvDump.pid = pid; }
	const std::string &getPreloaderEnvvars() const { return preloaderEnvDump.envvars; }
	void setPreloaderEnvvars(const std::string &value) { preloaderEnvDump.envvars = value; }
	const std::string &getPreloaderUserInfo() const { return preloaderEnvDump.userInfo; }
	void setPreloaderUserInfo(const std::string &value) { preloaderEnvDump.userInfo = value; }
	const std::string &getPreloaderUlimits() const { return preloaderEnvDump.ulimits; }
	void setPreloaderUlimits(const std::string &value) { preloaderEnvDump.ulimits = value; }

	pid_t getSubprocessPid() const { return subprocessEnvDump.pid; }
	void setSubprocessPid(pid_t pid) { subprocessEnvDump.pid = pid; }
	const std::string &getSubprocessEnvvars() const { return subprocessEnvDump.envvars; }
	void setSubprocessEnvvars(const std::string &value) { subprocessEnvDump.envvars = value; }
	const std::string &getSubprocessUserInfo() const { return subprocessEnvDump.userInfo; }
	void setSubprocessUserInfo(const std::string &value) { subprocessEnvDump.userInfo = value; }
	const std::string &getSubprocessUlimits() const { return subprocessEnvDump.ulimits; }
	void setSubprocessUlimits(const std::string &value) { subprocessEnvDump.ulimits = value; }

	const std::string &getSystemMetrics() const { return systemMetrics; }
	const Annotations &getAnnotations() const { return annotations; }
	// Stores a named text; an existing name is replaced only with `overwrite`.
	void setAnnotation(const HashedStaticString &name, const std::string &value,
		bool overwrite = true);

	// {"category", "summary", "problem_description_html",
	//  "solution_description_html", "aux_details" and "id" when not empty}
	Json::Value inspectBasicInfoAsJson() const;
	// {"system_metrics"}
	Json::Value inspectSystemWideDetailsAsJson() const;
	// {"backtrace", "pid", "envvars", "user_info", "ulimits"} of the core.
	Json::Value inspectParentProcessDetailsAsJson() const;
	// {"pid" unless -1, "envvars", "user_info", "ulimits", "annotations"}
	Json::Value inspectPreloaderProcessDetailsAsJson() const;
	// The same for the new process, with "stdout_and_err".
	Json::Value inspectSubprocessDetailsAsJson() const;

	static StaticString getErrorCategoryPhraseWithIndefiniteArticle(
		ErrorCategory category, bool beginningOfSentence)
	{
		return SpawningKit::getErrorCategoryPhraseWithIndefiniteArticle(category,
			beginningOfSentence);
	}

	// The default texts (DefaultErrorTexts.cpp). Each returns a new string;
	// the journey must have an errored step.
	// Plain text, one line.
	static std::string createDefaultSummary(ErrorCategory category,
		const Journey &journey, const StaticString &errorMessage);
	// The message, and for a tracable exception "\n" and its backtrace.
	static std::string createDefaultAdvancedProblemDetails(const std::exception &e);
	// HTML.
	static std::string createDefaultProblemDescription(ErrorCategory category,
		const Journey &journey, const Config &config,
		const StaticString &advancedProblemDetails,
		const StaticString &stdoutAndErrData);
	// HTML.
	static std::string createDefaultSolutionDescription(ErrorCategory category,
		const Journey &journey, const Config &config);
	// "<p>" text ".</p>", then the details and the output, HTML-escaped in
	// "<pre>" blocks when not empty.
	static std::string wrapInParaAndMaybeAddErrorMessages(const StaticString &text,
		ErrorCategory category, const StaticString &advancedProblemDetails,
		const StaticString &stdoutAndErrData);
};

} // namespace SpawningKit

#endif
