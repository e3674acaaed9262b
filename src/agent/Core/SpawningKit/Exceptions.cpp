/*
 * Assembles the report of a failed spawn and turns it into JSON. Both constructors fix the
 * category, the journey and a copy of the configuration; setters may then add texts and process
 * dumps, and finalize() fills the texts that are still empty and collects the diagnostics of the
 * calling process and the system. The inspect methods only read these fields, so before finalize()
 * the core's dump has pid -1 and empty texts. A command or metrics error during collection is
 * written into the report instead of replacing the spawn error.
 */
#include <cassert>
#include <cstdint>
#include <sstream>
#include <unistd.h>

#include <Core/SpawningKit/Exceptions.h>
#include <Exceptions.h>
#include <ProcessManagement/Spawn.h>
#include <SystemTools/SystemMetrics.h>
#include <SystemTools/SystemMetricsCollector.h>

extern char **environ;

namespace SpawningKit {

namespace {

// The captured standard output of `argv`, or the "Error: command '...'
// failed" text of `displayName` when there is none or it cannot run.
std::string
captureCommandOutput(const char **argv, const char *displayName) {
	// Only SystemException is turned into text; anything else, such as a thread interruption,
	// leaves through here.
	try {
		SubprocessInfo info;
		SubprocessOutput output;
		// SIZE_MAX sets no practical limit on the captured output.
		runCommandAndCaptureOutput(argv, info, output, SIZE_MAX);
		// Empty output is what counts as failure here; the exit status is not looked at, so
		// partial output is still returned.
		if (output.data.empty()) {
			return std::string("Error: command '") + displayName + "' failed";
		}
		return output.data;
	} catch (const SystemException &e) {
		return std::string("Error: command '") + displayName + "' failed: " + e.what();
	}
}

} // namespace

SpawnException::SpawnException(ErrorCategory _category, const Journey &_journey,
	const Config *_config)
	: category(_category),
	  journey(_journey),
	  nextAttemptTime(0),
	  repeated(false),
	  annotations(16, 240)
{
	assert(_journey.getFirstFailedStep() != UNKNOWN_JOURNEY_STEP);
	copyConfig(_config);
}

// The initialisers run in the order in which the header declares the members, so `category` is
// already inferred when the summary is built from it. Moving `summary` above `category` in the
// class would make it read an unset value.
SpawnException::SpawnException(const std::exception &e, const Journey &_journey,
	const Config *_config)
	: category(inferErrorCategoryFromAnotherException(e, _journey.getFirstFailedStep())),
	  journey(_journey),
	  summary(createDefaultSummary(category, _journey, e.what())),
	  advancedProblemDetails(createDefaultAdvancedProblemDetails(e)),
	  nextAttemptTime(0),
	  repeated(false),
	  annotations(16, 240)
{
	assert(_journey.getFirstFailedStep() != UNKNOWN_JOURNEY_STEP);
	copyConfig(_config);
}

SpawnException::~SpawnException() noexcept { }

void
SpawnException::copyConfig(const Config *_config) {
	assert(_config != nullptr);
	// The plain assignment may leave texts pointing into the caller's configuration;
	// internStrings() must follow at once so that the copy holds its own.
	config = *_config;
	config.internStrings();
}

const char *
SpawnException::what() const noexcept {
	// The pointer stays valid only until the summary is changed or the exception is destroyed.
	return summary.c_str();
}

// A text counts as unset when it is empty, so setters have to run before this call to take the
// place of a default. After the constructor that takes another exception the summary is normally
// set already and is kept. The problem text also takes in the captured output, which must
// therefore be stored first.
SpawnException &
SpawnException::finalize() {
	TRACE_POINT();
	if (summary.empty()) {
		summary = createDefaultSummary(category, journey, advancedProblemDetails);
	}
	if (problemDescription.empty()) {
		problemDescription = createDefaultProblemDescription(category, journey,
			config, advancedProblemDetails, stdoutAndErrData);
	}
	if (solutionDescription.empty()) {
		solutionDescription = createDefaultSolutionDescription(category,
			journey, config);
	}
	UPDATE_TRACE_POINT();
	gatherParentProcessDiagnostics();
	gatherSystemMetrics();
	return *this;
}

void
SpawnException::gatherParentProcessDiagnostics() {
	parentProcessEnvDump.pid = getpid();
	std::string envvars;
	// Each entry ends with a newline, also the last one. A value that itself contains a newline
	// spans several lines of the dump.
	for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
		envvars.append(*entry);
		envvars.append(1, '\n');
	}
	parentProcessEnvDump.envvars = envvars;

	const char *idArgv[] = { "id", "-a", nullptr };
	parentProcessEnvDump.userInfo = captureCommandOutput(idArgv, "id -a");
	// `ulimit` is built into the shell, not a program of its own, hence the detour through
	// /bin/sh; the limits it prints are those the child inherited from this process.
	const char *ulimitArgv[] = { "/bin/sh", "-c", "ulimit -a", nullptr };
	parentProcessEnvDump.ulimits = captureCommandOutput(ulimitArgv, "ulimit -a");
}

void
SpawnException::gatherSystemMetrics() {
	try {
		SystemMetrics metrics;
		SystemMetricsCollector().collect(metrics);
		std::ostringstream stream;
		metrics.toDescription(stream, SystemMetrics::DescriptionOptions());
		systemMetrics = stream.str();
	} catch (const RuntimeException &e) {
		systemMetrics = std::string("Error: cannot parse system metrics: ") + e.what();
	}
}

void
SpawnException::setAnnotation(const HashedStaticString &name,
	const std::string &value, bool overwrite)
{
	annotations.insert(name, value, overwrite);
}

Json::Value
SpawnException::inspectBasicInfoAsJson() const {
	Json::Value doc;
	doc["category"] = errorCategoryToString(category).toString();
	doc["summary"] = summary;
	doc["problem_description_html"] = problemDescription;
	doc["solution_description_html"] = solutionDescription;
	if (!advancedProblemDetails.empty()) {
		doc["aux_details"] = advancedProblemDetails;
	}
	if (!id.empty()) {
		doc["id"] = id;
	}
	return doc;
}

Json::Value
SpawnException::inspectSystemWideDetailsAsJson() const {
	Json::Value doc;
	doc["system_metrics"] = systemMetrics;
	return doc;
}

Json::Value
SpawnException::envDumpAsJson(const EnvDump &dump, bool withPid) {
	Json::Value doc(Json::objectValue);
	if (withPid) {
		doc["pid"] = (Json::Int) dump.pid;
	}
	doc["envvars"] = dump.envvars;
	doc["user_info"] = dump.userInfo;
	doc["ulimits"] = dump.ulimits;
	return doc;
}

Json::Value
SpawnException::annotationsAsJson() const {
	// Starting from an object value makes an error without annotations give {} rather than null.
	Json::Value doc(Json::objectValue);
	Annotations::ConstIterator it(annotations);
	while (*it != nullptr) {
		doc[it.getKey().toString()] = it.getValue();
		it.next();
	}
	return doc;
}

Json::Value
SpawnException::inspectParentProcessDetailsAsJson() const {
	Json::Value doc(Json::objectValue);
	doc["backtrace"] = backtrace();
	// The dump's members are copied to the top level beside "backtrace" rather than nested. The
	// pid is written unconditionally, as finalize() has set it by then.
	Json::Value dump = envDumpAsJson(parentProcessEnvDump, true);
	for (const std::string &name: dump.getMemberNames()) {
		doc[name] = dump[name];
	}
	return doc;
}

Json::Value
SpawnException::inspectPreloaderProcessDetailsAsJson() const {
	// A pid of -1 means unknown and is left out. The annotations belong to the error as a whole,
	// so the same set appears here and in the subprocess details.
	Json::Value doc = envDumpAsJson(preloaderEnvDump, preloaderEnvDump.pid != -1);
	doc["annotations"] = annotationsAsJson();
	return doc;
}

Json::Value
SpawnException::inspectSubprocessDetailsAsJson() const {
	Json::Value doc = envDumpAsJson(subprocessEnvDump, subprocessEnvDump.pid != -1);
	doc["stdout_and_err"] = stdoutAndErrData;
	doc["annotations"] = annotationsAsJson();
	return doc;
}

} // namespace SpawningKit
